#!/usr/bin/python3
"""Short SOCKS5 connections, many at once: connections per second and system calls per connection.

    python3 bench/conn_bench.py build/korvane [--other OLD_KORVANE] [--conns 4000] [--parallel 64]
                                [--rounds 3] [--traced 1000] [--level warn] [--also-level info]

Each connection is a SOCKS5 CONNECT (no authentication, an IPv4 target), an 8-byte request, the
origin's 64-byte answer and the end. Roads: korvane's SOCKS5 inbound with the direct outbound
(and a second korvane binary with --other, for before and after; each binary again at a second
log level with --also-level), microsocks and the reference
relay (bench/ref_relay.c). The proxies run on the first CPUs, pinned (--proxy-cpus, default all
but the last two); the origin (two processes on one port) and the clients (three processes sharing
`--parallel` connections at a time) on the last two. Rounds interleave the roads, and the median
counts. Then each proxy relays `--traced` connections under `strace -f -c`: system calls per
connection, counted by `perf stat` on the raw syscall tracepoint (little disturbance) and, with the
commonest calls, by `strace -f -c` (which slows the proxy, so more of its reads find nothing).
Also the CPU time (utime+stime) each proxy spent per connection in the rounds."""

import argparse
import asyncio
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from socks_bench import cpu_list, cpu_seconds, free_port, usable_cpus, wait_port  # noqa: E402

ANSWER = bytes(64)


def origin_process(port, cpu):
    os.sched_setaffinity(0, {cpu})

    async def serve(r, w):
        try:
            await r.readexactly(8)
            w.write(ANSWER)
            await w.drain()
        except (OSError, asyncio.IncompleteReadError):
            pass
        w.close()

    async def main():
        srv = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096, reuse_port=True)
        await srv.serve_forever()

    asyncio.run(main())


def client_process(proxy_port, origin_port, count, parallel, cpu, out):
    os.sched_setaffinity(0, {cpu})
    request = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", origin_port)

    async def one(gate):
        async with gate:
            r, w = await asyncio.open_connection("127.0.0.1", proxy_port)
            w.write(b"\x05\x01\x00")
            await asyncio.wait_for(r.readexactly(2), 30)
            w.write(request)
            await asyncio.wait_for(r.readexactly(10), 30)
            w.write(struct.pack("!Q", 64))
            data = await asyncio.wait_for(r.read(), 30)
            w.close()
            if data != ANSWER:
                raise OSError(f"short answer: {len(data)} bytes")

    async def main():
        gate = asyncio.Semaphore(parallel)
        await asyncio.gather(*(one(gate) for _ in range(count)))

    try:
        asyncio.run(main())
        out.put(None)
    except Exception as e:  # noqa: BLE001 - reported to the parent
        out.put(repr(e))


CLIENTS = 3


def run_connections(proxy_port, origin_port, count, parallel, cpus):
    """Seconds for `count` connections, `parallel` at a time over CLIENTS processes."""
    out = multiprocessing.Queue()
    each = count // CLIENTS
    procs = [multiprocessing.Process(target=client_process,
                                     args=(proxy_port, origin_port, each, max(1, parallel // CLIENTS),
                                           cpus[i % len(cpus)], out))
             for i in range(CLIENTS)]
    start = time.perf_counter()
    for p in procs:
        p.start()
    errors = [out.get(timeout=600) for _ in procs]
    took = time.perf_counter() - start
    for p in procs:
        p.join()
    if any(errors):
        raise SystemExit(f"client failed: {[e for e in errors if e]}")
    return took, each * CLIENTS


def strace_counts(pid, proxy_port, origin_port, count, parallel, cpus):
    """System calls per connection (total, and the commonest by name) of the process `pid`."""
    fd, path = tempfile.mkstemp(prefix="korvane-strace-")
    os.close(fd)
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", path, "-p", str(pid)], stderr=subprocess.PIPE, text=True)
    # strace says so once it has attached to every thread.
    while True:
        line = tracer.stderr.readline()
        if not line or "attached" in line:
            break
    time.sleep(0.5)  # the rest of the threads' attach lines; counting starts from here either way
    _, n = run_connections(proxy_port, origin_port, count, parallel, cpus)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls, errors = {}, {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)$", line)
            if m and m.group(3) != "total":
                calls[m.group(3)] = int(m.group(1)) / n
                errors[m.group(3)] = int(m.group(2) or 0) / n
    os.unlink(path)
    return calls, errors


def perf_syscalls(pid, proxy_port, origin_port, count, parallel, cpus):
    """System calls per connection of the process `pid`, counted by perf on the raw syscall
    tracepoint (every thread), which slows the proxy far less than strace."""
    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid)],
                            stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)  # perf attaches before the connections start
    _, n = run_connections(proxy_port, origin_port, count, parallel, cpus)
    perf.send_signal(signal.SIGINT)
    _, err = perf.communicate()
    for line in err.splitlines():
        if "sys_enter" in line:
            try:
                return int(line.split(",")[0]) / n
            except ValueError:
                return None
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--other", help="a second korvane binary (before), measured beside the first")
    ap.add_argument("--conns", type=int, default=4000)
    ap.add_argument("--parallel", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--traced", type=int, default=1000)
    ap.add_argument("--proxy-cpus", default="")
    ap.add_argument("--level", default="warn", help="korvane's log level")
    ap.add_argument("--also-level", help="the first binary once more, at this log level")
    args = ap.parse_args()
    usable = usable_cpus()
    proxy_cpus = args.proxy_cpus or cpu_list(usable[:-2])
    side = usable[-2:]
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="korvane-conn-bench-")
    ref = os.path.join(work, "ref_relay")
    subprocess.run(["cc", "-O2", "-o", ref, os.path.join(HERE, "ref_relay.c")], check=True)
    origin_port = free_port()
    origins = [multiprocessing.Process(target=origin_process, args=(origin_port, side[i % 2]), daemon=True)
               for i in range(2)]
    for o in origins:
        o.start()
    wait_port(origin_port)

    def korvane(name, binary, level=args.level):
        port, dns = free_port(), free_port()
        conf = os.path.join(work, f"{name}.json")
        with open(conf, "w") as f:
            json.dump({
                "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": port}},
                "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
                "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": dns,
                                              "outbound": "direct"}}, "default_server": "local"},
                "router": {"rules": []},
                "observe": {"enabled": True},
                "log": {"level": level},
            }, f)
        return name, [os.path.abspath(binary), "-c", conf], port

    roads = [korvane("korvane", args.korvane)]
    if args.other:
        roads.append(korvane("korvane-other", args.other))
    if args.also_level:
        roads.append(korvane(f"korvane-{args.also_level}", args.korvane, args.also_level))
        if args.other:
            roads.append(korvane(f"other-{args.also_level}", args.other, args.also_level))
    mport, rport = free_port(), free_port()
    roads.append(("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(mport)], mport))
    roads.append(("reference", [ref, str(rport)], rport))
    procs = {}
    try:
        for name, argv, port in roads:
            procs[name] = subprocess.Popen(["taskset", "-c", proxy_cpus] + argv, cwd=work,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_port(port)
        rates = {name: [] for name, _, _ in roads}
        cpu_per_conn = {name: [] for name, _, _ in roads}
        for name, _, port in roads:
            run_connections(port, origin_port, 300, args.parallel, side)  # warm-up
        for _ in range(args.rounds):
            for name, _, port in roads:
                before = cpu_seconds(procs[name].pid)
                took, n = run_connections(port, origin_port, args.conns, args.parallel, side)
                rates[name].append(n / took)
                cpu_per_conn[name].append((cpu_seconds(procs[name].pid) - before) / n)
        counted = {}
        if shutil.which("perf"):
            for name, _, port in roads:
                counted[name] = perf_syscalls(procs[name].pid, port, origin_port, args.traced, args.parallel, side)
        traced = {}
        if shutil.which("strace"):
            for name, _, port in roads:
                traced[name] = strace_counts(procs[name].pid, port, origin_port, args.traced, args.parallel, side)
    finally:
        for p in procs.values():
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in rates.items()}
    print(f"short connections, {args.parallel} at a time, {args.conns} a round, median of {args.rounds} "
          f"interleaved rounds; proxies on CPUs {proxy_cpus}, origin and clients on {side[0]},{side[1]}")
    for name, r in med.items():
        print(f"  {name:15s}{r:8.0f} conn/s  {r / med['microsocks']:.2f}x microsocks  "
              f"{r / med['reference']:.2f}x reference   (rounds: {', '.join(f'{x:.0f}' for x in rates[name])})")
    print("CPU time per connection (utime+stime of the proxy's process), median")
    for name, c in cpu_per_conn.items():
        print(f"  {name:15s}{statistics.median(c) * 1e6:8.1f} us   (rounds: {', '.join(f'{x * 1e6:.1f}' for x in c)})")
    if counted:
        print(f"\nsystem calls per connection (perf stat, raw_syscalls:sys_enter, over {args.traced} connections)")
        for name, c in counted.items():
            print(f"  {name:15s}" + ("     -" if c is None else f"{c:6.1f}"))
    if traced:
        print(f"\nsystem calls per connection (strace -f -c over {args.traced} connections)")
        for name, (calls, errors) in traced.items():
            top = sorted(calls.items(), key=lambda kv: -kv[1])[:14]
            print(f"  {name:15s}{sum(calls.values()):6.1f}   " +
                  ", ".join(f"{k} {v:.1f}" + (f" ({errors[k]:.1f} failed)" if errors[k] >= 0.05 else "")
                            for k, v in top))


if __name__ == "__main__":
    sys.exit(main())
