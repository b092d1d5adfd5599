#!/usr/bin/python3
"""How evenly korvane's workers share downloads that start at once, and what a second CPU gives.

    python3 bench/spread_bench.py build/korvane [--other OLD] [--runs 9] [--mib 512]
                                  [--workers 1,2,4] [--streams 8,64]

Each run connects `streams` clients through korvane's SOCKS5 inbound at once, then has each
download mib/streams bytes from one local origin (threads of this process); korvane is pinned to
the first W usable CPUs (one worker each), the origin and the clients to the CPUs after the
largest W (at least the last two). Every loop is idle and holds nothing when a run starts, which
is when a burst of clients could land on one of them. Per run: the connections each worker took (from the debug line
"connection from ... runs on worker N"; a binary without that line shows "-"), each worker
thread's share of korvane's CPU time (/proc/PID/task, the W busiest threads) and MiB/s. Runs
interleave the binaries and the settings. Printed per setting: the runs whose connections are
within 1 of even and whose busiest worker has at most 1.2 times an even CPU share (60/40 on two),
the median rate, and, where 1 worker was run, the median ratio of W workers' rate to 1 worker's
on 8 streams, taken run by run."""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import socket
import struct
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from socks_bench import CHUNK, cpu_list, free_port, socks_connect, usable_cpus, wait_port, zero_server  # noqa: E402

PLACED = re.compile(rb"runs on worker (\d+)")


def thread_ticks(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(tid)] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return out


class Korvane:
    def __init__(self, name, binary, workers, work):
        self.name, self.workers = name, workers
        self.port, dns = free_port(), free_port()
        conf = os.path.join(work, f"{name}-{workers}.json")
        with open(conf, "w") as f:
            json.dump({
                "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": self.port}},
                "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
                "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": dns,
                                              "outbound": "direct"}}, "default_server": "local"},
                "router": {"rules": []},
                "log": {"level": "debug"},
            }, f)
        self.log_path = os.path.join(work, f"{name}-{workers}.log")
        self.log = open(self.log_path, "wb")
        cpus = cpu_list(usable_cpus()[:workers])
        self.proc = subprocess.Popen(["taskset", "-c", cpus, os.path.abspath(binary), "-c", conf], cwd=work,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_port(self.port)
        self.idle_descriptors = open_descriptors(self.proc.pid)

    def placed_since(self, offset):
        with open(self.log_path, "rb") as f:
            f.seek(offset)
            found = [int(m.group(1)) for m in PLACED.finditer(f.read())]
        if not found:
            return None
        return [found.count(i) for i in range(self.workers)]

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.log.close()


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def run_once(k, origin_port, mib, streams):
    # The last run's connections count where they are until korvane has closed them: a run starts
    # with every loop idle and holding none, or its placements would make up for those.
    for _ in range(500):
        if open_descriptors(k.proc.pid) <= k.idle_descriptors:
            break
        time.sleep(0.01)
    each = (mib << 20) // streams
    offset = os.path.getsize(k.log_path)
    before = thread_ticks(k.proc.pid)
    # Every client has its connection through before any asks for bytes: one burst of clients,
    # none of which ends before the last is placed.
    ready = threading.Barrier(streams + 1)
    got = [0] * streams

    def client(i):
        with socket.create_connection(("127.0.0.1", k.port)) as s:
            socks_connect(s, origin_port)
            ready.wait(timeout=60)
            s.sendall(struct.pack("!Q", each))
            buf = memoryview(bytearray(CHUNK))
            while True:
                n = s.recv_into(buf)
                if n == 0:
                    break
                got[i] += n

    threads = [threading.Thread(target=client, args=(i,)) for i in range(streams)]
    for t in threads:
        t.start()
    ready.wait(timeout=60)
    start = time.perf_counter()
    for t in threads:
        t.join(timeout=600)
    took = time.perf_counter() - start
    if got != [each] * streams:
        raise SystemExit(f"short download through {k.name}")
    after = thread_ticks(k.proc.pid)
    spent = sorted((after[t] - before.get(t, 0) for t in after), reverse=True)[:k.workers]
    # The log line of the last placement may still be on its way to the file.
    placed = None
    for _ in range(50):
        placed = k.placed_since(offset)
        if placed is None or sum(placed) >= streams:
            break
        time.sleep(0.02)
    return {"rate": (each * streams / (1 << 20)) / took, "cpu": spent, "placed": placed}


def even(r, workers):
    """Whether the run's connections are within 1 of even, and its busiest worker's CPU within 1.2
    times an even share."""
    conns_ok = r["placed"] is not None and max(r["placed"]) - min(r["placed"]) <= 1
    return conns_ok, max(r["cpu"]) <= 1.2 * sum(r["cpu"]) / workers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--other", help="a second korvane binary (before), run in the same rounds")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--streams", default="8,64")
    args = ap.parse_args()
    usable = usable_cpus()
    worker_counts = [int(w) for w in args.workers.split(",")]
    # Every CPU korvane never takes serves the origin and curl, which must not be what sets the rate.
    rest = usable[max(worker_counts):]
    if len(rest) < 2:
        rest = usable[-2:]
    side = cpu_list(rest)
    os.sched_setaffinity(0, set(rest))  # the origin's threads
    stream_counts = [int(s) for s in args.streams.split(",")]
    binaries = [("after", args.korvane)] + ([("before", args.other)] if args.other else [])
    work = tempfile.mkdtemp(prefix="korvane-spread-bench-")
    origin_port = free_port()
    zero_server(origin_port)
    wait_port(origin_port)
    procs = {}
    results = {}
    try:
        for name, binary in binaries:
            for w in worker_counts:
                procs[(name, w)] = Korvane(name, binary, w, work)
        settings = [(name, w, s) for name, _ in binaries for w in worker_counts for s in stream_counts
                    if w > 1 or s == 8]
        for name, w, s in settings:  # warm-up
            run_once(procs[(name, w)], origin_port, 64, s)
        for r in range(args.runs):
            turn = settings[r % len(settings):] + settings[:r % len(settings)]
            for name, w, s in turn:
                results.setdefault((name, w, s), []).append(run_once(procs[(name, w)], origin_port, args.mib, s))
    finally:
        for k in procs.values():
            k.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{args.mib} MiB a run over 8 or 64 streams, {args.runs} interleaved runs; korvane on the first W of "
          f"CPUs {cpu_list(usable)}, origin and clients on {side}")
    for (name, w, s), runs in results.items():
        ok = [even(r, w) for r in runs]
        rates = [r["rate"] for r in runs]
        print(f"\n{name}: {w} worker(s), {s} streams: median {statistics.median(rates):.0f} MiB/s; "
              f"connections within 1 of even in {sum(c for c, _ in ok)}/{len(runs)}, "
              f"CPU within {60 if w == 2 else 120 // w}% busiest in {sum(c for _, c in ok)}/{len(runs)}")
        for r in runs:
            placed = "-" if r["placed"] is None else "/".join(map(str, r["placed"]))
            print(f"    {r['rate']:6.0f} MiB/s  connections {placed:12s} CPU ticks {'/'.join(map(str, r['cpu']))}")
    for name, _ in binaries:
        one = results.get((name, 1, 8))
        if not one:
            continue
        for w in worker_counts:
            more = results.get((name, w, 8))
            if w == 1 or not more:
                continue
            ratios = [b["rate"] / a["rate"] for a, b in zip(one, more)]
            print(f"\n{name}: {w} workers against 1 on 8 streams: median {statistics.median(ratios):.2f}x "
                  f"(runs: {', '.join(f'{x:.2f}' for x in ratios)})")


if __name__ == "__main__":
    sys.exit(main())
