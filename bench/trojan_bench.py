#!/usr/bin/python3
"""korvane's Trojan outbound against trojan's own client, both in front of the same trojan server.

    python3 bench/trojan_bench.py build/korvane [--mib 1024] [--rounds 3] [--conns 400]

curl downloads and uploads through korvane's SOCKS5 inbound and its Trojan outbound, and through
trojan's client (its SOCKS5 side), to one trojan server (TLS with a throw-away CA) and one local
HTTP origin (the origin of runtime_bench.py). The clients are pinned to CPU 0, the server to CPU 1,
the origin and curl to the last two CPUs; rounds interleave the clients (each round's order turned
one further) and the median counts.
Printed per direction: MiB/s, CPU seconds per GiB of the client, and the ratio of throughput per
CPU second (korvane over trojan); then every client's figures with the server's CPU seconds per
GiB in its transfers. Then connection set-up: short connections per second, one at a
time and 16 at once, through korvane without a pool, korvane with `pool_size` 16, and trojan's
client."""

import argparse
import asyncio
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from runtime_bench import Proxy, cpu_seconds, curl, origin, rotated, transfer  # noqa: E402
from socks_bench import cpu_list, free_port, short_connections, usable_cpus, zero_server  # noqa: E402

PASSWORD = "bench-password"


def make_ca(work):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=bench CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(work, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")


CGROUP_CPU = "/sys/fs/cgroup/cpu"


class CpuQuota:
    """A cgroup (version 1 cpu controller, or version 2) whose processes share `fraction` of one CPU."""

    def __init__(self, name, fraction):
        v2 = os.path.exists("/sys/fs/cgroup/cgroup.controllers")
        base = "/sys/fs/cgroup" if v2 else CGROUP_CPU
        self.path = os.path.join(base, f"korvane-bench-{os.getpid()}-{name}")
        os.makedirs(self.path, exist_ok=True)
        period = 10000  # short periods: the quota holds the client back evenly, not in long stalls
        if v2:
            self.write("cpu.max", f"{int(fraction * period)} {period}")
        else:
            self.write("cpu.cfs_period_us", str(period))
            self.write("cpu.cfs_quota_us", str(int(fraction * period)))

    def write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def add(self, pid):
        self.write("cgroup.procs", str(pid))  # every thread of the process moves with it

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


def transfer_up(proxy, origin_port, upload, client_cpus):
    before = cpu_seconds(proxy.proc.pid)
    start = time.perf_counter()
    c = curl(proxy, f"http://127.0.0.1:{origin_port}/up", client_cpus, upload)
    if c.wait() != 0:
        raise SystemExit(f"upload through {proxy.name} failed")
    return time.perf_counter() - start, cpu_seconds(proxy.proc.pid) - before


def korvane_config(work, name, port, server_port, pool_size):
    out = {"type": "trojan", "address": "127.0.0.1", "port": server_port, "password": PASSWORD,
           "tls": {"enable": True, "server_name": "localhost", "ca": os.path.join(work, "ca.pem")}}
    if pool_size:
        out["pool_size"] = pool_size
    with open(os.path.join(work, name), "w") as f:
        json.dump({
            "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": port}},
            "outbounds": {"servers": {"t": out}, "final_outbound": "t"},
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                          "outbound": "t"}}, "default_server": "local"},
            "router": {"rules": []},
            "log": {"level": "warn"},
        }, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--conns", type=int, default=400)
    ap.add_argument("--other", help="a second korvane binary (before), measured beside the first")
    ap.add_argument("--no-setup", action="store_true", help="transfers only, no short connections")
    ap.add_argument("--client-cpu", type=float, default=0.0,
                    help="hold each client to this fraction of one CPU (a cgroup quota); 0: no limit")
    args = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    usable = usable_cpus()
    if len(usable) < 4:
        raise SystemExit("needs at least 4 CPUs: client, server, origin and curl")
    client_cpus = cpu_list(usable[-2:])
    first, second = str(usable[0]), str(usable[1])  # the proxies' clients, and their server
    size = args.mib << 20
    work = tempfile.mkdtemp(prefix="korvane-trojan-bench-")
    make_ca(work)
    upload_file = os.path.join(work, "upload")
    with open(upload_file, "wb") as f:
        f.truncate(size)
    origin_port = free_port()
    origin(origin_port)
    zeros_port = free_port()
    zero_server(zeros_port)
    os.sched_setaffinity(0, set(usable[-2:]))

    ports = {k: free_port() for k in ("server", "kv", "kvpool", "client", "dead", "other")}
    with open(os.path.join(work, "server.json"), "w") as f:
        json.dump({"run_type": "server", "local_addr": "127.0.0.1", "local_port": ports["server"],
                   "remote_addr": "127.0.0.1", "remote_port": ports["dead"], "password": [PASSWORD],
                   "log_level": 3, "ssl": {"cert": os.path.join(work, "server.pem"),
                                           "key": os.path.join(work, "server.key")}}, f)
    with open(os.path.join(work, "client.json"), "w") as f:
        json.dump({"run_type": "client", "local_addr": "127.0.0.1", "local_port": ports["client"],
                   "remote_addr": "127.0.0.1", "remote_port": ports["server"], "password": [PASSWORD],
                   "log_level": 3, "ssl": {"verify": True, "cert": os.path.join(work, "ca.pem"),
                                           "sni": "localhost"}}, f)
    korvane_config(work, "plain.json", ports["kv"], ports["server"], 0)
    korvane_config(work, "pool.json", ports["kvpool"], ports["server"], 16)
    korvane_config(work, "other.json", ports["other"], ports["server"], 0)
    server = Proxy("trojan server", ["trojan", "-c", "server.json"], ports["server"], "socks", second, cwd=work)
    kv = os.path.abspath(args.korvane)
    clients = [
        Proxy("korvane", [kv, "-c", "plain.json"], ports["kv"], "socks", first, cwd=work),
        Proxy("trojan", ["trojan", "-c", "client.json"], ports["client"], "socks", first, cwd=work),
    ]
    if args.other:
        clients.append(Proxy("other", [os.path.abspath(args.other), "-c", "other.json"], ports["other"], "socks", first,
                             cwd=work))
    pooled = Proxy("korvane pool", [kv, "-c", "pool.json"], ports["kvpool"], "socks", first, cwd=work)
    quotas = []
    if args.client_cpu > 0:
        for c in clients:
            quotas.append(CpuQuota(c.name, args.client_cpu))
            quotas[-1].add(c.proc.pid)
    got = {}
    server_cpu = {}  # the trojan server's CPU seconds in each transfer: which client costs it more
    setup = {}
    try:
        for r in range(args.rounds):
            for c in rotated(clients, r):
                for direction in ("down", "up"):
                    served = cpu_seconds(server.proc.pid)
                    if direction == "down":
                        t = transfer(c, origin_port, size, 1, client_cpus)
                    else:
                        t = transfer_up(c, origin_port, upload_file, client_cpus)
                    got.setdefault((c.name, direction), []).append(t)
                    server_cpu.setdefault((c.name, direction), []).append(cpu_seconds(server.proc.pid) - served)
        for c in () if args.no_setup else (clients[0], pooled, clients[1]):
            for parallel in (1, 16):
                rates = [asyncio.run(short_connections(c.port, zeros_port, args.conns, parallel))
                         for _ in range(args.rounds)]
                setup[(c.name, parallel)] = statistics.median(rates)
    finally:
        for c in clients + [pooled, server]:
            c.stop()
        for q in quotas:
            q.remove()

    held = f", each held to {args.client_cpu:g} of a CPU" if args.client_cpu > 0 else ""
    print(f"{args.mib} MiB per transfer, {args.rounds} rounds, median; clients on CPU 0{held}, trojan server on CPU 1")
    print("| direction | korvane MiB/s | korvane CPU s/GiB | trojan client MiB/s | trojan client CPU s/GiB "
          "| throughput per CPU second, korvane / trojan |")
    print("|---|---|---|---|---|---|")
    for direction in ("down", "up"):
        line = {}
        for c in clients:
            runs = got[(c.name, direction)]
            rate = statistics.median(size / t / (1 << 20) for t, _ in runs)
            cpu_gib = statistics.median(cpu / (size / (1 << 30)) for _, cpu in runs)
            line[c.name] = (rate, cpu_gib)
        k, t = line["korvane"], line["trojan"]
        print(f"| {direction} | {k[0]:.0f} | {k[1]:.2f} | {t[0]:.0f} | {t[1]:.2f} | {t[1] / k[1]:.2f}x |")
    print()
    print("every client, medians: MiB/s, its CPU s/GiB, the trojan server's CPU s/GiB")
    for direction in ("down", "up"):
        for c in clients:
            runs = got[(c.name, direction)]
            rate = statistics.median(size / t / (1 << 20) for t, _ in runs)
            own = statistics.median(cpu / (size / (1 << 30)) for _, cpu in runs)
            srv = statistics.median(x / (size / (1 << 30)) for x in server_cpu[(c.name, direction)])
            print(f"  {c.name:8s} {direction:4s} {rate:6.0f} MiB/s {own:6.2f} s {srv:6.2f} s")
    print()
    print("MiB/s against trojan's client, round by round")
    for direction in ("down", "up"):
        for c in clients:
            if c.name == "trojan":
                continue
            ratios = [t_trojan / t_own for (t_own, _), (t_trojan, _) in
                      zip(got[(c.name, direction)], got[("trojan", direction)])]
            print(f"  {c.name:8s} {direction:4s} " + ", ".join(f"{r:.2f}x" for r in ratios))
    print()
    if args.no_setup:
        shutil.rmtree(work, ignore_errors=True)
        return
    print(f"short connections per second ({args.conns} each, 64 bytes answered)")
    print("| client | one at a time | 16 at once |")
    print("|---|---|---|")
    for name in ("korvane", "korvane pool", "trojan"):
        print(f"| {name} | {setup[(name, 1)]:.0f} | {setup[(name, 16)]:.0f} |")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
