#!/usr/bin/python3
"""Throughput and connection rate through korvane's SOCKS5 inbound (direct outbound), side by
side with microsocks and with no proxy, all on loopback.

    python3 bench/socks_bench.py build/korvane [--other OLD] [--gib 1] [--conns 2000] [--rounds 1]

A local server sends as many zero bytes as each client asks for. Printed: one large download
per road with its rate and the ratio to the direct download; the CPU time per byte of each proxy
(utime+stime from /proc/<pid>/stat); short connections per second through each proxy and the CPU
time each took. The proxies run pinned to all but the last two CPUs, the server and the client
on those two; --other runs a second korvane binary in the same rounds, which interleave."""

import argparse
import asyncio
import json
import os
import shutil
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 1 << 20


def usable_cpus():
    """The CPUs this process may run on (those taskset or a cpuset gave it), in order: a bench pins
    its parts among these, never to numbers counted from 0, which may lie outside them."""
    return sorted(os.sched_getaffinity(0))


def cpu_list(cpus):
    """The taskset -c form of a list of CPU numbers."""
    return ",".join(map(str, cpus))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def serve_in_threads(srv, serve):
    """Accepts on `srv` for good, each connection handed to `serve` in a thread of its own."""
    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def zero_server(port):
    """Each client sends an 8-byte length and gets that many zero bytes, then the end."""
    zeros = bytes(CHUNK)
    srv = socket.create_server(("127.0.0.1", port), backlog=1024)

    def serve(c):
        with c:
            head = b""
            while len(head) < 8:
                part = c.recv(8 - len(head))
                if not part:
                    return
                head += part
            (left,) = struct.unpack("!Q", head)
            try:
                while left > 0:
                    n = min(left, CHUNK)
                    c.sendall(zeros[:n] if n < CHUNK else zeros)
                    left -= n
                c.shutdown(socket.SHUT_WR)
                c.recv(1)
            except OSError:
                pass

    serve_in_threads(srv, serve)


def recv_exactly(sock, n):
    got = b""
    while len(got) < n:
        part = sock.recv(n - len(got))
        if not part:
            raise OSError("proxy closed")
        got += part
    return got


# microsocks takes one message per read: the request waits for the method reply.
def socks_connect(sock, port):
    sock.sendall(b"\x05\x01\x00")
    if recv_exactly(sock, 2) != b"\x05\x00":
        raise OSError("no method accepted")
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", port))
    reply = recv_exactly(sock, 10)
    if reply[:2] != b"\x05\x00":
        raise OSError(f"proxy refused: {reply!r}")


def download(proxy_port, server_port, size):
    """Seconds to receive `size` bytes, through the SOCKS5 proxy on proxy_port or directly."""
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", proxy_port or server_port)) as s:
        if proxy_port:
            socks_connect(s, server_port)
        s.sendall(struct.pack("!Q", size))
        got = 0
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            got += n
    took = time.perf_counter() - start
    if got != size:
        raise SystemExit(f"got {got} of {size} bytes")
    return took


def _sixty_four_zeros(data):
    return len(data) == 64


async def short_connections(proxy_port, server_port, count, parallel, ask=struct.pack("!Q", 64),
                            answered=_sixty_four_zeros):
    """Connections per second: each one a SOCKS5 CONNECT, `ask` sent, an answer that `answered`
    accepts (by default 64 bytes back), and the end."""
    gate = asyncio.Semaphore(parallel)
    request = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", server_port)

    async def one():
        async with gate:
            r, w = await asyncio.open_connection("127.0.0.1", proxy_port)
            w.write(b"\x05\x01\x00")
            await asyncio.wait_for(r.readexactly(2), 30)
            w.write(request)
            await asyncio.wait_for(r.readexactly(10), 30)
            w.write(ask)
            data = await asyncio.wait_for(r.read(), 30)
            w.close()
            if not answered(data):
                raise OSError(f"short answer: {len(data)} bytes")

    start = time.perf_counter()
    await asyncio.gather(*(one() for _ in range(count)))
    return count / (time.perf_counter() - start)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def korvane_config(work, name, port):
    dns = free_port()
    path = os.path.join(work, f"{name}.json")
    with open(path, "w") as f:
        json.dump({
            "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": port}},
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": dns, "outbound": "direct"}},
                    "default_server": "local"},
            "router": {"rules": []},
            "observe": {"enabled": True},
            "log": {"level": "warn"},
        }, f)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--other", help="a second korvane binary (before), measured in the same rounds")
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--parallel", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--proxy-cpus", default="", help="taskset -c list for the proxies (default: all but the last two)")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    size = int(args.gib * (1 << 30))
    usable = usable_cpus()
    proxy_cpus = args.proxy_cpus or cpu_list(usable[:-2])
    # The server's threads and the clients run here, apart from the proxies.
    os.sched_setaffinity(0, set(usable[-2:]))

    server = free_port()
    zero_server(server)
    work = tempfile.mkdtemp(prefix="korvane-bench-")
    roads = [("korvane", [os.path.abspath(args.korvane), "-c"])]
    if args.other:
        roads.append(("korvane-other", [os.path.abspath(args.other), "-c"]))
    procs, ports = {}, {}
    for name, argv in roads:
        ports[name] = free_port()
        procs[name] = subprocess.Popen(["taskset", "-c", proxy_cpus] + argv + [korvane_config(work, name, ports[name])],
                                       cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ports["microsocks"] = free_port()
    procs["microsocks"] = subprocess.Popen(["taskset", "-c", proxy_cpus, "microsocks", "-i", "127.0.0.1", "-p",
                                            str(ports["microsocks"])],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rates, cpu, conn_rates, conn_cpu = ({n: [] for n in ports} for _ in range(4))
    try:
        for p in ports.values():
            wait_port(p)
        download(None, server, 64 << 20)  # warm-up
        direct = download(None, server, size)
        for name, port in ports.items():
            download(port, server, 64 << 20)
        for r in range(args.rounds):
            names = list(ports)
            names = names[r % len(names):] + names[:r % len(names)]
            for name in names:
                port = ports[name]
                before = cpu_seconds(procs[name].pid)
                took = download(port, server, size)
                cpu[name].append((cpu_seconds(procs[name].pid) - before) / (size / (1 << 20)))
                rates[name].append(size / took / (1 << 20))
            for name in names:
                port = ports[name]
                before = cpu_seconds(procs[name].pid)
                conn_rates[name].append(asyncio.run(short_connections(port, server, args.conns, args.parallel)))
                conn_cpu[name].append((cpu_seconds(procs[name].pid) - before) / args.conns)
    finally:
        for p in procs.values():
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)

    med = lambda v: sorted(v)[len(v) // 2]  # noqa: E731
    print(f"download of {args.gib:g} GiB over loopback, median of {args.rounds} interleaved rounds; proxies on "
          f"CPUs {proxy_cpus}, server and client on {cpu_list(usable[-2:])} (korvane: observation on, log level warn)")
    print(f"  direct         {size / direct / (1 << 20):9.0f} MiB/s  1.00")
    for name, v in rates.items():
        print(f"  {name:14s} {med(v):9.0f} MiB/s  {med(v) / (size / direct / (1 << 20)):.2f} of direct   "
              f"(rounds: {', '.join(f'{x:.0f}' for x in v)})")
    print("CPU time per MiB relayed")
    for name, v in cpu.items():
        print(f"  {name:14s} {med(v) * 1e3:9.3f} ms/MiB  {med(v) / med(cpu['microsocks']):.2f}x microsocks")
    print(f"short connections ({args.conns}, {args.parallel} at a time)")
    for name, v in conn_rates.items():
        print(f"  {name:14s} {med(v):9.0f} conn/s  {med(v) / med(conn_rates['microsocks']):.2f}x microsocks   "
              f"{med(conn_cpu[name]) * 1e6:7.1f} us CPU/conn   (rounds: {', '.join(f'{x:.0f}' for x in v)})")


if __name__ == "__main__":
    sys.exit(main())
