#!/usr/bin/python3
"""Throughput and CPU per GiB of korvane's VMess outbound beside v2ray's own VMess client, both
through one v2ray VMess server (AEAD header), all on loopback.

    python3 bench/vmess_bench.py build/korvane [--before OLD_KORVANE] [--gib 1] [--rounds 3]
                                               [--pin 2,3:4:5]

Each client is a SOCKS5 entry (korvane's mixed inbound, v2ray's socks inbound) whose VMess
outbound goes to the same v2ray server, whose freedom outbound reaches a local server that sends
as many zero bytes as asked (download) or counts what it is sent (upload). Printed per cipher and
direction: the rate, the client's CPU seconds per GiB (utime+stime from /proc/<pid>/stat) and the
ratio of bytes per CPU second, korvane over v2ray. With --before a second korvane binary runs
beside the first, interleaved with it round by round; the summary gives medians over the rounds.
--pin CLIENTS:SERVER:LOAD pins the clients, the v2ray server and this script (with its zero and
sink servers) to those CPU lists with taskset."""

import argparse
import json
import os
import shutil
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


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--before", help="a second korvane binary, run beside the first")
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--pin", help="CLIENTS:SERVER:LOAD CPU lists for taskset, e.g. 2,3:4:5")
    ap.add_argument("--ciphers", default="aes-128-gcm,chacha20-poly1305")
    args = ap.parse_args()
    size = int(args.gib * (1 << 30))
    work = tempfile.mkdtemp(prefix="korvane-vmess-bench-")
    pin = {"client": [], "server": []}
    if args.pin:
        client_cpus, server_cpus, load_cpus = args.pin.split(":")
        pin = {"client": ["taskset", "-c", client_cpus], "server": ["taskset", "-c", server_cpus]}
        os.sched_setaffinity(0, {int(c) for c in load_cpus.split(",")})
    binaries = {"korvane": os.path.abspath(args.korvane)}
    if args.before:
        binaries["before"] = os.path.abspath(args.before)

    zeros, sink = free_port(), free_port()
    zero_server(zeros)
    sink_server(sink)
    vserver = free_port()
    write_json(os.path.join(work, "server.json"), {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": vserver, "protocol": "vmess",
                      "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
        "outbounds": [{"protocol": "freedom"}]})
    procs = [subprocess.Popen(pin["server"] + ["v2ray", "-config", os.path.join(work, "server.json")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    summary = []
    try:
        wait_port(vserver)
        print(f"{args.gib:g} GiB each way through one v2ray VMess server (AEAD header) on loopback, "
              f"{args.rounds} round(s)" + (f", pinned {args.pin}" if args.pin else ""))
        print(f"{'cipher':18s} {'direction':9s} {'client':8s} {'MiB/s':>8s} {'CPU s/GiB':>10s}")
        for cipher in args.ciphers.split(","):
            clients, ports = {}, {}
            for name, binary in binaries.items():
                port = free_port()
                cfg = f"korvane-{name}.json"
                write_json(os.path.join(work, cfg), {
                    "inbounds": {"m": {"type": "mix", "address": "127.0.0.1", "port": port}},
                    "outbounds": {"servers": {"vm": {"type": "vmess", "address": "127.0.0.1", "port": vserver,
                                                     "uuid": UUID, "udp_mod": cipher},
                                              "direct": {"type": "direct"}},
                                  "final_outbound": "vm"},
                    "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": 9,
                                                  "outbound": "direct"}},
                            "default_server": "local"},
                    "router": {"rules": []},
                    "log": {"level": "warn"}})
                clients[name] = subprocess.Popen(pin["client"] + [binary, "-c", cfg], cwd=work,
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                ports[name] = port
            vport = free_port()
            write_json(os.path.join(work, "client.json"), {
                "log": {"loglevel": "warning"},
                "inbounds": [{"listen": "127.0.0.1", "port": vport, "protocol": "socks", "settings": {"udp": False}}],
                "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{
                    "address": "127.0.0.1", "port": vserver,
                    "users": [{"id": UUID, "alterId": 0, "security": cipher}]}]}}]})
            clients["v2ray"] = subprocess.Popen(pin["client"] + ["v2ray", "-config", os.path.join(work, "client.json")],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ports["v2ray"] = vport
            procs.extend(clients.values())
            for p in ports.values():
                wait_port(p)
            for direction, run, target in (("down", download, zeros), ("up", upload, sink)):
                per_cpu = {name: [] for name in ports}
                rates = {name: [] for name in ports}
                cpus = {name: [] for name in ports}
                for name, port in ports.items():
                    run(port, target, 64 << 20)  # warm-up
                for _ in range(args.rounds):
                    for name, port in ports.items():
                        before = cpu_seconds(clients[name].pid)
                        took = run(port, target, size)
                        cpu = cpu_seconds(clients[name].pid) - before
                        per_cpu[name].append(size / cpu if cpu > 0 else float("inf"))
                        rates[name].append(size / took / (1 << 20))
                        cpus[name].append(cpu / (size / (1 << 30)))
                        print(f"{cipher:18s} {direction:9s} {name:8s} {rates[name][-1]:8.0f} {cpus[name][-1]:10.2f}",
                              flush=True)
                for name in binaries:
                    ratios = [k / v for k, v in zip(per_cpu[name], per_cpu["v2ray"])]
                    line = (f"{cipher:18s} {direction:9s} {name}/v2ray bytes per CPU second: "
                            f"{median(ratios):.2f}x (" + ", ".join(f"{r:.2f}" for r in ratios) + ")")
                    print(line, flush=True)
                    summary.append((cipher, direction, name, median(rates[name]), median(cpus[name]),
                                    median(rates["v2ray"]), median(cpus["v2ray"]), median(ratios)))
            for p in clients.values():
                p.kill()
                p.wait()
        print("\nmedians: cipher | direction | client | MiB/s | CPU s/GiB | v2ray MiB/s | v2ray CPU s/GiB | ratio")
        for row in summary:
            print("| {} | {} | {} | {:.0f} | {:.2f} | {:.0f} | {:.2f} | {:.2f}x |".format(*row))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
