#!/usr/bin/python3
"""Throughput and CPU per GiB of korvane's VMess outbound beside v2ray's own VMess client, both
through one v2ray VMess server (AEAD header), all on loopback.

    python3 bench/vmess_bench.py build/korvane [--gib 1]

Each client is a SOCKS5 entry (korvane's mixed inbound, v2ray's socks inbound) whose VMess
outbound goes to the same v2ray server, whose freedom outbound reaches a local server that sends
as many zero bytes as asked (download) or counts what it is sent (upload). Printed per cipher and
direction: the rate, the client's CPU seconds per GiB (utime+stime from /proc/<pid>/stat) and the
ratio of bytes per CPU second, korvane over v2ray."""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from socks_bench import CHUNK, cpu_seconds, download, free_port, recv_exactly, socks_connect, wait_port, zero_server  # noqa: E402

UUID = "5f1c1fb0-4a2c-4f0e-9a63-2b9d4b7a10c3"


def sink_server(port):
    """Reads an 8-byte length and that many bytes, then answers the count as 8 bytes. It does not
    wait for the end of the stream: v2ray's freedom outbound passes no half-close on."""
    srv = socket.create_server(("127.0.0.1", port), backlog=64)

    def serve(c):
        with c:
            buf = bytearray(CHUNK)
            (left,) = struct.unpack("!Q", recv_exactly(c, 8))
            total = 0
            while total < left:
                n = c.recv_into(buf)
                if n == 0:
                    break
                total += n
            c.sendall(struct.pack("!Q", total))

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def upload(proxy_port, server_port, size):
    zeros = bytes(CHUNK)
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", proxy_port)) as s:
        socks_connect(s, server_port)
        s.sendall(struct.pack("!Q", size))
        left = size
        while left > 0:
            n = min(left, CHUNK)
            s.sendall(zeros if n == CHUNK else zeros[:n])
            left -= n
        (got,) = struct.unpack("!Q", recv_exactly(s, 8))
    took = time.perf_counter() - start
    if got != size:
        raise SystemExit(f"server got {got} of {size} bytes")
    return took


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--gib", type=float, default=1.0)
    args = ap.parse_args()
    size = int(args.gib * (1 << 30))
    work = tempfile.mkdtemp(prefix="korvane-vmess-bench-")

    zeros, sink = free_port(), free_port()
    zero_server(zeros)
    sink_server(sink)
    vserver = free_port()
    write_json(os.path.join(work, "server.json"), {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": vserver, "protocol": "vmess",
                      "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
        "outbounds": [{"protocol": "freedom"}]})
    procs = [subprocess.Popen(["v2ray", "-config", os.path.join(work, "server.json")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        wait_port(vserver)
        print(f"{args.gib:g} GiB each way through one v2ray VMess server (AEAD header) on loopback")
        print(f"{'cipher':18s} {'direction':9s} {'client':8s} {'MiB/s':>8s} {'CPU s/GiB':>10s}")
        for cipher in ("aes-128-gcm", "chacha20-poly1305"):
            kport, vport = free_port(), free_port()
            write_json(os.path.join(work, "korvane.json"), {
                "inbounds": {"m": {"type": "mix", "address": "127.0.0.1", "port": kport}},
                "outbounds": {"servers": {"vm": {"type": "vmess", "address": "127.0.0.1", "port": vserver,
                                                 "uuid": UUID, "udp_mod": cipher},
                                          "direct": {"type": "direct"}},
                              "final_outbound": "vm"},
                "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": 9, "outbound": "direct"}},
                        "default_server": "local"},
                "router": {"rules": []},
                "log": {"level": "warn"}})
            write_json(os.path.join(work, "client.json"), {
                "log": {"loglevel": "warning"},
                "inbounds": [{"listen": "127.0.0.1", "port": vport, "protocol": "socks", "settings": {"udp": False}}],
                "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{
                    "address": "127.0.0.1", "port": vserver,
                    "users": [{"id": UUID, "alterId": 0, "security": cipher}]}]}}]})
            clients = {
                "korvane": subprocess.Popen([os.path.abspath(args.korvane), "-c", "korvane.json"], cwd=work,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                "v2ray": subprocess.Popen(["v2ray", "-config", os.path.join(work, "client.json")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            }
            procs.extend(clients.values())
            ports = {"korvane": kport, "v2ray": vport}
            for p in ports.values():
                wait_port(p)
            for direction, run, target in (("down", download, zeros), ("up", upload, sink)):
                per_cpu = {}
                for name, port in ports.items():
                    run(port, target, 64 << 20)  # warm-up
                    before = cpu_seconds(clients[name].pid)
                    took = run(port, target, size)
                    cpu = cpu_seconds(clients[name].pid) - before
                    per_cpu[name] = size / cpu if cpu > 0 else float("inf")
                    print(f"{cipher:18s} {direction:9s} {name:8s} {size / took / (1 << 20):8.0f} "
                          f"{cpu / (size / (1 << 30)):10.2f}")
                print(f"{cipher:18s} {direction:9s} korvane/v2ray bytes per CPU second: "
                      f"{per_cpu['korvane'] / per_cpu['v2ray']:.2f}x")
            for p in clients.values():
                p.kill()
                p.wait()
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    sys.exit(main())
