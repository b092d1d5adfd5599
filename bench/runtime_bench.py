#!/usr/bin/python3
"""Relay throughput against the reference relay, by road, stream count and cores.

    python3 bench/runtime_bench.py build/korvane [--mib 1024] [--rounds 3] [--cores 1,2,6]
    python3 bench/runtime_bench.py build/korvane --scaling 7   # one core against all, at once

Every proxy relays curl's downloads (and one upload) from one local HTTP origin. The reference
relay (bench/ref_relay.c: epoll, non-blocking, 1024-byte buffers, one thread) is the limit under
the relay's buffer size; korvane's SOCKS5 inbound, its HTTP inbound (plain forward and CONNECT),
microsocks and dante are measured against it. Proxies are pinned to the first N CPUs (taskset),
the origin and the clients to the last two. Rounds interleave the proxies, each round in an order
turned one further, and the median counts.
Also printed: futex calls per MiB (perf stat on the syscall tracepoint), CPU seconds per GiB
(utime+stime of the proxy's processes), short connections per second and memory per idle
connection (korvane against microsocks and dante)."""

import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import socks_bench  # noqa: E402
from socks_bench import cpu_list, free_port, usable_cpus, wait_port  # noqa: E402


def origin(port):
    """GET /N answers N zero bytes; PUT reads its body and answers 200. One thread per client;
    "/hold" keeps the connection open until the client leaves."""
    zeros = memoryview(bytes(CHUNK))
    srv = socket.create_server(("127.0.0.1", port), backlog=4096)

    def serve(c):
        with c:
            head = b""
            while b"\r\n\r\n" not in head:
                part = c.recv(65536)
                if not part:
                    return
                head += part
            top, rest = head.split(b"\r\n\r\n", 1)
            lines = top.decode("latin-1").split("\r\n")
            method, path = lines[0].split(" ")[:2]
            path = "/" + path.split("/", 3)[-1] if path.startswith("http") else path
            try:
                if method == "PUT":
                    length = next(int(l.split(":")[1]) for l in lines if l.lower().startswith("content-length"))
                    left = length - len(rest)
                    buf = bytearray(CHUNK)
                    while left > 0:
                        n = c.recv_into(buf, min(left, CHUNK))
                        if n == 0:
                            return
                        left -= n
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return
                if path == "/hold":
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")
                    c.recv(1)
                    return
                left = int(path[1:])
                c.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {left}\r\nConnection: close\r\n\r\n".encode())
                while left > 0:
                    n = min(left, CHUNK)
                    c.sendall(zeros[:n])
                    left -= n
            except OSError:
                pass

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def session_pids(sid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[3]) == sid:
                    out.append(int(d))
            except (OSError, IndexError):
                pass
    return out


def cpu_seconds(sid):
    total = 0
    for pid in session_pids(sid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def rss_kib(sid):
    total = 0
    for pid in session_pids(sid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Proxy:
    """One proxy process pinned to `cpus`; `road` says how curl reaches the origin through it."""

    def __init__(self, name, argv, port, road, cpus, cwd=None):
        self.name, self.port, self.road = name, port, road
        self.proc = subprocess.Popen(["taskset", "-c", cpus] + argv, cwd=cwd, start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port)

    def curl_args(self):
        p = f"127.0.0.1:{self.port}"
        return {"socks": ["--socks5", p], "forward": ["-x", f"http://{p}"],
                "connect": ["-x", f"http://{p}", "--proxytunnel"]}[self.road]

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def curl(proxy, url, client_cpus, upload=None):
    argv = ["taskset", "-c", client_cpus, "curl", "-sS", "--fail", "-o", "/dev/null", "--noproxy", ""]
    if upload:
        argv += ["-T", upload]
    return subprocess.Popen(argv + proxy.curl_args() + [url], stdout=subprocess.DEVNULL)


def transfer(proxy, origin_port, size, streams, client_cpus, upload=None):
    """Seconds and CPU seconds of the proxy for `streams` transfers of size/streams bytes each."""
    each = size // streams
    url = f"http://127.0.0.1:{origin_port}/{each}"
    before_cpu = cpu_seconds(proxy.proc.pid)
    start = time.perf_counter()
    clients = [curl(proxy, url, client_cpus, upload) for _ in range(streams)]
    for c in clients:
        if c.wait() != 0:
            raise SystemExit(f"curl through {proxy.name} failed")
    took = time.perf_counter() - start
    return took, cpu_seconds(proxy.proc.pid) - before_cpu


def rotated(items, r):
    """Round r's order: each round starts one further on, so that no proxy always runs right after
    the same one (a fixed order once showed one korvane road slower than its twin roads)."""
    k = r % len(items)
    return items[k:] + items[:k]


def futex_calls(proxy, origin_port, size, client_cpus):
    if not shutil.which("perf"):
        return None
    pids = ",".join(str(p) for p in session_pids(proxy.proc.pid))
    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_futex", "-p", pids],
                            stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)  # perf attaches before the transfer starts
    transfer(proxy, origin_port, size, 1, client_cpus)
    perf.send_signal(signal.SIGINT)
    _, err = perf.communicate()
    for line in err.splitlines():
        if "sys_enter_futex" in line:
            try:
                return int(line.split(",")[0])
            except ValueError:
                return None
    return None


async def short_connections(port, origin_port, count, parallel):
    """Connections per second: each a SOCKS5 CONNECT, a tiny request and its answer."""
    return await socks_bench.short_connections(port, origin_port, count, parallel,
                                               ask=b"GET /64 HTTP/1.1\r\nHost: x\r\n\r\n",
                                               answered=lambda data: data.endswith(bytes(64)))


def idle_kib_per_connection(proxy, origin_port, count):
    """RSS growth per connection held open through the proxy, each past its first answer bytes."""
    base = rss_kib(proxy.proc.pid)
    held = []
    request = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", origin_port)
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", proxy.port))
        s.sendall(b"\x05\x01\x00")
        s.recv(2)
        s.sendall(request)
        s.recv(10)
        s.sendall(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(100)
        held.append(s)
    time.sleep(0.5)  # the proxies' allocators settle; nothing races on this
    grown = rss_kib(proxy.proc.pid) - base
    for s in held:
        s.close()
    return grown / count


def scaling(args, work, ref, origin_port, client_cpus, usable):
    """korvane and the reference on one core and on all but the clients' two, all four running at
    once and measured in interleaved rounds: the single stream's rate on many cores against one."""
    size = args.mib << 20
    one, everything = str(usable[0]), cpu_list(usable[:-2])
    proxies = []
    for cpus in (one, everything):
        port, dns = free_port(), free_port()
        conf = f"scaling-{cpus}.json"
        with open(os.path.join(work, conf), "w") as f:
            json.dump({
                "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": port}},
                "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
                "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": dns,
                                              "outbound": "direct"}}, "default_server": "local"},
                "router": {"rules": []},
                "observe": {"enabled": True},
                "log": {"level": "warn"},
            }, f)
        proxies.append(Proxy(f"korvane on {cpus}", [os.path.abspath(args.korvane), "-c", conf], port, "socks", cpus,
                             cwd=work))
        rport = free_port()
        proxies.append(Proxy(f"reference on {cpus}", [ref, str(rport)], rport, "socks", cpus))
    try:
        runs = {p.name: [] for p in proxies}
        for _ in range(args.scaling):
            for p in proxies:
                took, _ = transfer(p, origin_port, size, 1, client_cpus)
                runs[p.name].append(size / took / (1 << 20))
    finally:
        for p in proxies:
            p.stop()
    med = {k: statistics.median(v) for k, v in runs.items()}
    print(f"single stream of {args.mib} MiB, median of {args.scaling} interleaved rounds: MiB/s")
    for name, v in med.items():
        print(f"  {name:22s}{v:8.0f}")
    for who in ("korvane", "reference"):
        print(f"  {who}: {med[f'{who} on {everything}'] / med[f'{who} on {one}']:.2f}x on CPUs {everything} "
              f"against CPU {one}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cores", default="")
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--scaling", type=int, default=0, help="only the one-core against all-cores rounds")
    ap.add_argument("--other", help="a second korvane binary (before), its three roads measured beside the first's")
    args = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    usable = usable_cpus()
    ncpu = len(usable)
    if ncpu < 4:
        raise SystemExit("needs at least 4 CPUs: two for the proxies, two for the origin and clients")
    client_cpus = cpu_list(usable[-2:])
    core_counts = [int(c) for c in args.cores.split(",")] if args.cores else sorted({1, 2, ncpu - 2})
    size = args.mib << 20

    work = tempfile.mkdtemp(prefix="korvane-runtime-bench-")
    ref = os.path.join(work, "ref_relay")
    subprocess.run(["cc", "-O2", "-o", ref, os.path.join(HERE, "ref_relay.c")], check=True)
    upload_file = os.path.join(work, "upload")
    with open(upload_file, "wb") as f:
        f.truncate(size)  # sparse: reads cost no disk

    origin_port = free_port()
    origin(origin_port)
    os.sched_setaffinity(0, set(usable[-2:]))
    if args.scaling:
        scaling(args, work, ref, origin_port, client_cpus, usable)
        shutil.rmtree(work, ignore_errors=True)
        return

    def start_all(cpus):
        ports = {k: free_port() for k in ("ref", "ks", "kh", "ms", "dante", "dns", "os", "oh", "odns")}

        def korvane_config(name, socks, http, dns):
            with open(os.path.join(work, name), "w") as f:
                json.dump({
                    "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": ports[socks]},
                                 "h": {"type": "http", "address": "127.0.0.1", "port": ports[http]}},
                    "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
                    "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": ports[dns],
                                                  "outbound": "direct"}}, "default_server": "local"},
                    "router": {"rules": []},
                    "observe": {"enabled": True},
                    "log": {"level": "warn"},
                }, f)
        korvane_config("config.json", "ks", "kh", "dns")
        with open(os.path.join(work, "danted.conf"), "w") as f:
            f.write(f"logoutput: /dev/null\ninternal: 127.0.0.1 port = {ports['dante']}\nexternal: 127.0.0.1\n"
                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n")
        kv = [os.path.abspath(args.korvane), "-c", "config.json"]
        proxies = [
            Proxy("reference", [ref, str(ports["ref"])], ports["ref"], "socks", cpus),
            Proxy("korvane-socks", kv, ports["ks"], "socks", cpus, cwd=work),
            Proxy("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(ports["ms"])], ports["ms"], "socks", cpus),
            Proxy("dante", ["danted", "-f", os.path.join(work, "danted.conf")], ports["dante"], "socks", cpus),
        ]
        ks = proxies[1]
        # The HTTP roads are the same korvane process as its SOCKS5 road.
        for road in ("forward", "connect"):
            p = object.__new__(Proxy)
            p.name, p.port, p.road, p.proc = f"korvane-http-{road}", ports["kh"], road, ks.proc
            proxies.append(p)
        wait_port(ports["kh"])
        if args.other:
            korvane_config("other.json", "os", "oh", "odns")
            other = Proxy("other-socks", [os.path.abspath(args.other), "-c", "other.json"], ports["os"], "socks",
                          cpus, cwd=work)
            proxies.append(other)
            for road in ("forward", "connect"):
                p = object.__new__(Proxy)
                p.name, p.port, p.road, p.proc = f"other-http-{road}", ports["oh"], road, other.proc
                proxies.append(p)
            wait_port(ports["oh"])
        return proxies

    futex = {}
    cpu_per_gib = {}
    results = {}  # (cores, streams, name) -> MiB/s
    for cores in core_counts:
        cpus = cpu_list(usable[:cores])
        proxies = start_all(cpus)
        try:
            for streams in (1, 64):
                runs = {p.name: [] for p in proxies}
                cpu = {p.name: [] for p in proxies}
                for p in proxies:
                    transfer(p, origin_port, 64 << 20, min(streams, 8), client_cpus)  # warm-up
                for r in range(args.rounds):
                    for p in rotated(proxies, r):
                        took, c = transfer(p, origin_port, size, streams, client_cpus)
                        runs[p.name].append(size / took / (1 << 20))
                        cpu[p.name].append(c / (size / (1 << 30)))
                for name in runs:
                    results[(cores, streams, name)] = statistics.median(runs[name])
                    if streams == 1:
                        cpu_per_gib[(cores, name)] = statistics.median(cpu[name])
            for p in proxies:
                if not p.name.endswith("http-connect"):
                    futex[(cores, p.name)] = futex_calls(p, origin_port, 256 << 20, client_cpus)
            if cores == core_counts[-1]:
                ups = {p.name: [] for p in proxies}
                up_cpu = {p.name: [] for p in proxies}
                for r in range(args.rounds):
                    for p in rotated(proxies, r):
                        took, c = transfer(p, origin_port, size, 1, client_cpus, upload=upload_file)
                        ups[p.name].append(size / took / (1 << 20))
                        up_cpu[p.name].append(c / (size / (1 << 30)))
                up = {k: statistics.median(v) for k, v in ups.items()}
                up_cpu = {k: statistics.median(v) for k, v in up_cpu.items()}
                conns = {}
                idle = {}
                for p in [q for q in proxies if q.road == "socks" and q.name != "reference"]:
                    conns[p.name] = asyncio.run(short_connections(p.port, origin_port, args.conns, 32))
                    idle[p.name] = idle_kib_per_connection(p, origin_port, args.idle)
        finally:
            for p in proxies:
                if p.road == "socks":
                    p.stop()

    names = ["reference", "korvane-socks", "korvane-http-forward", "korvane-http-connect", "microsocks", "dante"]
    if args.other:
        names += ["other-socks", "other-http-forward", "other-http-connect"]
    print(f"downloads of {args.mib} MiB through curl, median of {args.rounds} interleaved rounds; "
          f"proxies on the first N CPUs, origin and curl on CPUs {client_cpus}")
    for streams in (1, 64):
        print(f"\n{streams} stream{'s' if streams > 1 else ''}: MiB/s (ratio to the reference relay)")
        print("  " + f"{'':22s}" + "".join(f"{f'{c} core' + ('s' if c > 1 else ''):>18s}" for c in core_counts))
        for name in names:
            cells = ""
            for c in core_counts:
                v = results[(c, streams, name)]
                cells += f"{v:10.0f} ({v / results[(c, streams, 'reference')]:.2f})"
            print(f"  {name:22s}{cells}")
    print("\nsingle stream: CPU seconds per GiB; futex calls per MiB")
    for name in names:
        cells = "".join(f"{cpu_per_gib[(c, name)]:8.2f} s" for c in core_counts)
        fx = "".join("         -" if futex.get((c, name)) is None else f"{futex[(c, name)] / 256:10.1f}"
                     for c in core_counts)
        print(f"  {name:22s}{cells}   futex/MiB{fx}")
    last = core_counts[-1]
    print(f"\nsingle-stream upload on {last} cores, median of {args.rounds} interleaved rounds: MiB/s (ratio to "
          "the reference relay, to microsocks), CPU seconds per GiB")
    for name in names:
        print(f"  {name:22s}{up[name]:10.0f} ({up[name] / up['reference']:.2f}, {up[name] / up['microsocks']:.2f})"
              f"{up_cpu[name]:8.2f} s   rounds: {', '.join(f'{x:.0f}' for x in ups[name])}")
    ks1, ksn = results[(core_counts[0], 1, "korvane-socks")], results[(last, 1, "korvane-socks")]
    print("\nkorvane, single stream: "
          f"{ks1 / results[(core_counts[0], 1, 'reference')]:.2f}x reference and "
          f"{ks1 / results[(core_counts[0], 1, 'microsocks')]:.2f}x microsocks on 1 core; "
          f"{ksn / ks1:.2f}x on {last} cores against 1; HTTP forward "
          f"{results[(last, 1, 'korvane-http-forward')] / ksn:.2f}x and CONNECT "
          f"{results[(last, 1, 'korvane-http-connect')] / ksn:.2f}x the SOCKS5 road")
    print(f"\nshort connections per second ({args.conns}, 32 at a time) and KiB per idle connection "
          f"({args.idle}), on {last} cores")
    for name, r in conns.items():
        print(f"  {name:22s}{r:8.0f} conn/s ({r / conns['microsocks']:.2f}x microsocks)   {idle[name]:7.1f} KiB")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
