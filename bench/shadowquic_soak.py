#!/usr/bin/python3
"""Many streams and a long mixed load over the one QUIC connection of a ShadowQUIC pair of korvanes.

    python3 bench/shadowquic_soak.py build/korvane [--streams 10000] [--parallel 50] [--minutes 10]
        [--cc bbr] [--udp-mode datagram|stream]

Two korvanes on loopback: a client (SOCKS5 inbound, ShadowQUIC outbound) and a server (ShadowQUIC
inbound, direct). First `--streams` connections, `--parallel` at once, each echoing 64 KiB; then,
for `--minutes`, downloads (1 to 32 MiB), uploads (1 to 16 MiB), UDP echo bursts and bursts of 20
concurrent short echoes, all at the same time. Every operation has 60 s; one that takes longer is
counted as wedged. At the end one more echo and a 32 MiB download prove that the connection still
carries data, and the client's log tells how many QUIC connections it dialled (1 when none
stalled or closed). Not a test: it runs too long for CI."""

import argparse
import json
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import (Process, TcpEcho, TcpServer, UdpEcho, free_port, proxy_config, recv_up_to,  # noqa: E402
                     socks5_connect, socks5_udp_associate, socks5_udp_header, wait_for_port)

LIMIT = 60
DNS = {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": 53, "outbound": "direct"}},
       "default_server": "local"}


class Sender(TcpServer):
    """Reads a u64 length, sends that many bytes, closes."""

    def handle(self, conn):
        want = struct.unpack("!Q", recv_exact(conn, 8))[0]
        chunk = bytes(range(256)) * 256
        while want:
            n = min(want, len(chunk))
            conn.sendall(chunk[:n])
            want -= n


class Counter(TcpServer):
    """Counts what comes until the client's end, answers the count as a u64."""

    def handle(self, conn):
        n = 0
        while True:
            part = conn.recv(65536)
            if not part:
                break
            n += len(part)
        conn.sendall(struct.pack("!Q", n))


def recv_exact(c, n):
    got = recv_up_to(c, n)
    if len(got) != n:
        raise EOFError(f"ended after {len(got)} of {n} bytes")
    return got


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.done, self.failed, self.slowest = {}, {}, {}
        self.errors = []

    def note(self, kind, started, error=None):
        took = time.monotonic() - started
        with self.lock:
            if error is None:
                self.done[kind] = self.done.get(kind, 0) + 1
            else:
                self.failed[kind] = self.failed.get(kind, 0) + 1
                if len(self.errors) < 20:
                    self.errors.append(f"{kind}: {error!r} after {took:.1f}s")
            self.slowest[kind] = max(self.slowest.get(kind, 0.0), took)


def timed(stats, kind, fn):
    started = time.monotonic()
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - every failure is counted and shown
        stats.note(kind, started, e)
        return False
    stats.note(kind, started)
    return True


def echo(mix, echo_port, size):
    c = socks5_connect(mix, echo_port, timeout=LIMIT)
    with c:
        data = os.urandom(size)
        t = threading.Thread(target=c.sendall, args=(data,), daemon=True)
        t.start()
        back = recv_exact(c, size)
        t.join(LIMIT)
        if back != data:
            raise ValueError("echo came back wrong")


def download(mix, port, size):
    c = socks5_connect(mix, port, timeout=LIMIT)
    with c:
        c.sendall(struct.pack("!Q", size))
        got = 0
        while True:
            part = c.recv(1 << 20)
            if not part:
                break
            got += len(part)
        if got != size:
            raise ValueError(f"download ended after {got} of {size} bytes")


def upload(mix, port, size):
    c = socks5_connect(mix, port, timeout=LIMIT)
    with c:
        chunk = os.urandom(1 << 16)
        left = size
        while left:
            n = min(left, len(chunk))
            c.sendall(chunk[:n])
            left -= n
        c.shutdown(socket.SHUT_WR)
        (n,) = struct.unpack("!Q", recv_exact(c, 8))
        if n != size:
            raise ValueError(f"upload counted {n} of {size} bytes")


def udp_burst(mix, udp_port):
    control, relay = socks5_udp_associate(mix)
    with control, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", 0))
        u.settimeout(5)
        head = socks5_udp_header(udp_port)
        answered = 0
        for i in range(100):
            u.sendto(head + f"burst {i}".encode() + os.urandom(random.randint(0, 1000)), relay)
            try:
                u.recvfrom(65536)
                answered += 1
            except socket.timeout:
                pass
        if answered < 50:
            raise ValueError(f"{answered} of 100 datagrams answered")


def parallel(n, fn):
    threads = [threading.Thread(target=fn, daemon=True) for _ in range(n)]
    for t in threads:
        t.start()
    return threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--streams", type=int, default=10000)
    ap.add_argument("--parallel", type=int, default=50)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--cc", default="bbr")
    ap.add_argument("--udp-mode", default="datagram")
    args = ap.parse_args()

    work = os.path.abspath(f"soak-{os.getpid()}")
    os.makedirs(work)
    sq_port, mix = free_port(), free_port()
    server_cfg = proxy_config({"sqin": {"type": "shadowquic", "address": "127.0.0.1", "port": sq_port,
                                        "username": "u", "password": "p", "congestion_controller": args.cc}},
                              dns=DNS)
    client_cfg = proxy_config({"m": {"type": "socks5", "address": "127.0.0.1", "port": mix}},
                              {"sq": {"type": "shadowquic", "address": "127.0.0.1", "port": sq_port, "username": "u",
                                      "password": "p", "udp_mod": args.udp_mode, "congestion_controller": args.cc,
                                      "tls": {"enable": True, "insecure": True}}}, "sq", dns=DNS, level="info")
    for name, cfg in (("server.json", server_cfg), ("client.json", client_cfg)):
        with open(os.path.join(work, name), "w") as f:
            json.dump(cfg, f)
    server = Process([os.path.abspath(args.korvane), "-c", "server.json"], cwd=work)
    server.wait_for_line("ShadowQuic inbound listening on", 20)
    client = Process([os.path.abspath(args.korvane), "-c", "client.json"], cwd=work)
    client.wait_for_line("Init ok", 20)
    wait_for_port(mix)
    echo_srv, sender, counter, udp = TcpEcho(backlog=512), Sender(backlog=512), Counter(backlog=512), UdpEcho()
    stats = Stats()
    try:
        # Phase 1: many streams, some at once.
        started = time.monotonic()
        next_one = [0]
        lock = threading.Lock()

        def streams_worker():
            while True:
                with lock:
                    if next_one[0] >= args.streams:
                        return
                    next_one[0] += 1
                timed(stats, "echo 64 KiB", lambda: echo(mix, echo_srv.port, 64 * 1024))

        for t in parallel(args.parallel, streams_worker):
            t.join()
        print(f"{args.streams} streams of 64 KiB, {args.parallel} at once: {time.monotonic() - started:.1f} s, "
              f"done {stats.done.get('echo 64 KiB', 0)}, failed {stats.failed.get('echo 64 KiB', 0)}", flush=True)

        # Phase 2: the mixed soak.
        until = time.monotonic() + args.minutes * 60

        def loop(kind, fn):
            def run():
                while time.monotonic() < until:
                    timed(stats, kind, fn)
            return run

        workers = []
        workers += parallel(4, loop("download", lambda: download(mix, sender.port, random.randint(1, 32) << 20)))
        workers += parallel(2, loop("upload", lambda: upload(mix, counter.port, random.randint(1, 16) << 20)))
        workers += parallel(2, loop("udp burst", lambda: udp_burst(mix, udp.port)))
        workers += parallel(20, loop("short echo", lambda: echo(mix, echo_srv.port, random.randint(1, 64) << 10)))
        last = time.monotonic()
        while any(t.is_alive() for t in workers):
            time.sleep(1)
            if time.monotonic() - last >= 60:
                last = time.monotonic()
                with stats.lock:
                    print(f"  {int(until - last)} s left: done {stats.done}, failed {stats.failed}", flush=True)
        for t in workers:
            t.join()

        # The connection still carries data afterwards.
        after = timed(stats, "after: echo", lambda: echo(mix, echo_srv.port, 64 * 1024)) and timed(
            stats, "after: download", lambda: download(mix, sender.port, 32 << 20))
        dialled = sum("new quic connection" in line for line in client.output())
        stalled = sum("receives nothing while its streams wait" in line for line in client.output())
        print(f"done: {stats.done}")
        print(f"failed: {stats.failed}")
        print("slowest: " + ", ".join(f"{k} {v:.1f}s" for k, v in sorted(stats.slowest.items())))
        for e in stats.errors:
            print("  " + e)
        print(f"after the soak the connection carries data: {after}; QUIC connections dialled: {dialled}; "
              f"stalled connections left: {stalled}")
        for name, p in (("client", client), ("server", server)):
            warned = [line for line in p.output() if " WARN " in line or " ERROR " in line]
            print(f"{name}: {len(warned)} WARN/ERROR lines" + "".join(f"\n  {line}" for line in warned[:5]))
    finally:
        for p in (client, server):
            p.stop()
        for s in (echo_srv, sender, counter, udp):
            s.close()


if __name__ == "__main__":
    main()
