#!/usr/bin/python3
"""korvane's Shadowsocks outbound against ss-local, both in front of the same ss-server.

    python3 bench/ss_bench.py build/korvane [--mib 1024] [--rounds 3] [--methods aes-128-gcm,chacha20-ietf-poly1305]

curl downloads (and uploads) through korvane's SOCKS5 inbound and its Shadowsocks outbound, and
through ss-local, to one ss-server and one local HTTP origin (the origin of runtime_bench.py).
korvane and ss-local are pinned to CPU 0, ss-server to CPU 1, the origin and curl to the last two
CPUs. Rounds interleave the two clients and the median counts. Printed per method and direction:
MiB/s, CPU seconds per GiB of the client (utime+stime), and the ratio of throughput per CPU
second (korvane over ss-local)."""

import argparse
import json
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from runtime_bench import Proxy, cpu_seconds, curl, origin, transfer  # noqa: E402
from socks_bench import cpu_list, free_port, usable_cpus  # noqa: E402

PASSWORD = "bench-password"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--methods", default="aes-128-gcm,chacha20-ietf-poly1305")
    args = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    usable = usable_cpus()
    if len(usable) < 4:
        raise SystemExit("needs at least 4 CPUs: client, server, origin and curl")
    client_cpus = cpu_list(usable[-2:])
    first, second = str(usable[0]), str(usable[1])  # the proxies' clients, and their server
    size = args.mib << 20
    work = tempfile.mkdtemp(prefix="korvane-ss-bench-")
    upload_file = os.path.join(work, "upload")
    with open(upload_file, "wb") as f:
        f.truncate(size)
    origin_port = free_port()
    origin(origin_port)
    os.sched_setaffinity(0, set(usable[-2:]))

    rows = []
    for method in args.methods.split(","):
        ports = {k: free_port() for k in ("server", "kv", "local", "dns")}
        server = Proxy("ss-server", ["ss-server", "-s", "127.0.0.1", "-p", str(ports["server"]), "-k", PASSWORD,
                                     "-m", method], ports["server"], "socks", second)
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({
                "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": ports["kv"]}},
                "outbounds": {"servers": {"ss": {"type": "shadowsocks", "address": "127.0.0.1",
                                                 "port": ports["server"], "password": PASSWORD, "udp_mod": method}},
                              "final_outbound": "ss"},
                "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": ports["dns"],
                                              "outbound": "ss"}}, "default_server": "local"},
                "router": {"rules": []},
                "log": {"level": "warn"},
            }, f)
        clients = [
            Proxy("korvane", [os.path.abspath(args.korvane), "-c", "config.json"], ports["kv"], "socks", first, cwd=work),
            Proxy("ss-local", ["ss-local", "-s", "127.0.0.1", "-p", str(ports["server"]), "-l", str(ports["local"]),
                               "-b", "127.0.0.1", "-k", PASSWORD, "-m", method], ports["local"], "socks", first),
        ]
        got = {}  # (client, direction) -> [(seconds, cpu seconds)]
        try:
            for _ in range(args.rounds):
                for c in clients:
                    got.setdefault((c.name, "down"), []).append(transfer(c, origin_port, size, 1, client_cpus))
                    got.setdefault((c.name, "up"), []).append(transfer_up(c, origin_port, upload_file, client_cpus))
        finally:
            for c in clients:
                c.stop()
            server.stop()
        for direction in ("down", "up"):
            line = {}
            for c in clients:
                runs = got[(c.name, direction)]
                rate = statistics.median(size / t / (1 << 20) for t, _ in runs)
                cpu_gib = statistics.median(cpu / (size / (1 << 30)) for _, cpu in runs)
                line[c.name] = (rate, cpu_gib)
            ratio = line["ss-local"][1] / line["korvane"][1]
            rows.append((method, direction, line, ratio))

    print(f"{args.mib} MiB per transfer, {args.rounds} rounds, median")
    print("| method | direction | korvane MiB/s | korvane CPU s/GiB | ss-local MiB/s | ss-local CPU s/GiB "
          "| throughput per CPU second, korvane / ss-local |")
    print("|---|---|---|---|---|---|---|")
    for method, direction, line, ratio in rows:
        k, s = line["korvane"], line["ss-local"]
        print(f"| {method} | {direction} | {k[0]:.0f} | {k[1]:.2f} | {s[0]:.0f} | {s[1]:.2f} | {ratio:.2f}x |")
    shutil.rmtree(work, ignore_errors=True)


def transfer_up(proxy, origin_port, upload, client_cpus):
    """One upload of the file to the origin's PUT: seconds and CPU seconds of the client."""
    before = cpu_seconds(proxy.proc.pid)
    start = time.perf_counter()
    c = curl(proxy, f"http://127.0.0.1:{origin_port}/up", client_cpus, upload)
    if c.wait() != 0:
        raise SystemExit(f"upload through {proxy.name} failed")
    return time.perf_counter() - start, cpu_seconds(proxy.proc.pid) - before


if __name__ == "__main__":
    main()
