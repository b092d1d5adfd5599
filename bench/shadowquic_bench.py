#!/usr/bin/python3
"""korvane's ShadowQUIC pair against a TCP pair of korvanes, on loopback, in one run.

    python3 bench/shadowquic_bench.py build/korvane [--gib 1] [--road trojan|socks5] [--samples 20]

Two korvane processes per road: a client (SOCKS5 inbound, the road's outbound) and a server (the
road's inbound, direct outbound). A local server sends as many zero bytes as each client asks for.
Printed: one large download per road (rate, ratio to the TCP road) and the CPU time of both
korvanes per GiB; then the time to the first byte of a short request through ShadowQUIC with the
cached QUIC connection and with a fresh one (a client just started, so the QUIC handshake and the
authentication stream come first), as medians."""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from socks_bench import cpu_seconds, download, free_port, socks_connect, wait_port, zero_server  # noqa: E402


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Korvane:
    def __init__(self, binary, config, wait_for=None):
        self.dir = tempfile.mkdtemp(prefix="korvane-sqbench-")
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([binary, "-c", "config.json"], cwd=self.dir, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        if wait_for:
            for line in self.proc.stdout:
                if wait_for in line:
                    break
            else:
                raise SystemExit(f"korvane ended before '{wait_for}'")

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# Every target is an address: the DNS server is never asked, but a core needs one.
DNS = {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": 53, "outbound": "direct"}},
       "default_server": "local"}


def client_config(socks_port, outbound):
    return {
        "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": socks_port}},
        "outbounds": {"servers": {"up": outbound, "direct": {"type": "direct"}}, "final_outbound": "up"},
        "dns": DNS,
        "router": {"rules": []},
        "log": {"level": "info", "color": False},
    }


def server_config(inbound):
    return {
        "inbounds": {"in": inbound},
        "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
        "dns": DNS,
        "router": {"rules": []},
        "log": {"level": "info", "color": False},
    }


def shadowquic_pair(binary):
    port, socks = free_udp_port(), free_port()
    server = Korvane(binary, server_config({"type": "shadowquic", "address": "127.0.0.1", "port": port,
                                            "username": "u", "password": "p"}), "ShadowQuic inbound listening")
    client = start_shadowquic_client(binary, port, socks)
    return server, client, socks, port


def start_shadowquic_client(binary, port, socks):
    client = Korvane(binary, client_config(socks, {"type": "shadowquic", "address": "127.0.0.1", "port": port,
                                                   "username": "u", "password": "p",
                                                   "tls": {"enable": True, "insecure": True}}))
    wait_port(socks)
    return client


def tcp_pair(binary, road):
    port, socks = free_port(), free_port()
    if road == "trojan":
        inbound = {"type": "trojan", "address": "127.0.0.1", "port": port, "password": "p"}
        outbound = {"type": "trojan", "address": "127.0.0.1", "port": port, "password": "p",
                    "tls": {"enable": True, "insecure": True}}
    else:
        inbound = {"type": "socks5", "address": "127.0.0.1", "port": port}
        outbound = {"type": "socks5", "address": "127.0.0.1", "port": port}
    server = Korvane(binary, server_config(inbound))
    wait_port(port)
    client = Korvane(binary, client_config(socks, outbound))
    wait_port(socks)
    return server, client, socks


def first_byte(socks, server_port):
    """Seconds from the SOCKS5 request to the first byte of the answer."""
    with socket.create_connection(("127.0.0.1", socks)) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            raise OSError("no method accepted")
        start = time.perf_counter()
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", server_port)
                  + struct.pack("!Q", 64))
        got = b""
        while len(got) < 11:
            part = s.recv(64)
            if not part:
                raise OSError("closed before the first byte")
            got += part
        return time.perf_counter() - start


def measure(name, pair, server_port, size):
    server, client, socks = pair[:3]
    download(socks, server_port, 64 << 20)  # warm-up
    before = server.cpu() + client.cpu()
    took = download(socks, server_port, size)
    cpu = (server.cpu() + client.cpu() - before) / (size / (1 << 30))
    return took, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--road", choices=["trojan", "socks5"], default="trojan")
    ap.add_argument("--samples", type=int, default=20)
    args = ap.parse_args()
    binary = os.path.abspath(args.korvane)
    size = int(args.gib * (1 << 30))
    origin = free_port()
    zero_server(origin)

    sq = shadowquic_pair(binary)
    tcp = tcp_pair(binary, args.road)
    try:
        sq_took, sq_cpu = measure("shadowquic", sq, origin, size)
        tcp_took, tcp_cpu = measure(args.road, tcp, origin, size)
        print(f"download of {args.gib:g} GiB over loopback, client and server korvane (log level info)")
        print(f"  {args.road:10s} {size / tcp_took / (1 << 20):8.0f} MiB/s  1.00   CPU {tcp_cpu:6.2f} s/GiB")
        print(f"  shadowquic {size / sq_took / (1 << 20):8.0f} MiB/s  {tcp_took / sq_took:.2f}   CPU {sq_cpu:6.2f} s/GiB"
              f"  ({sq_cpu / tcp_cpu:.2f}x)")

        cached = [first_byte(sq[2], origin) for _ in range(args.samples)]
        fresh = []
        server_port = sq[3]
        client = sq[1]
        for _ in range(max(3, args.samples // 4)):
            client.stop()
            socks = free_port()
            client = start_shadowquic_client(binary, server_port, socks)
            fresh.append(first_byte(socks, origin))
        sq = (sq[0], client, socks, server_port)
        c, f = statistics.median(cached) * 1000, statistics.median(fresh) * 1000
        print("time to first byte through shadowquic, median")
        print(f"  cached connection {c:7.2f} ms  ({len(cached)} requests)")
        print(f"  fresh connection  {f:7.2f} ms  ({len(fresh)} client starts)  {f / c:.1f}x")
    finally:
        for k in (*sq[:2], *tcp[:2]):
            k.stop()


if __name__ == "__main__":
    main()
