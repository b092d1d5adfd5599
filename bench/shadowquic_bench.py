#!/usr/bin/python3
"""korvane's ShadowQUIC pair against a TCP pair of korvanes, on loopback, in one run.

    python3 bench/shadowquic_bench.py build/korvane [--gib 1] [--road trojan|socks5] [--samples 20]
        [--before OLD_KORVANE] [--rounds 3] [--gso] [--ngtcp2] [--pin 2,3] [--streams 1,8,32,64]

Two korvane processes per road: a client (SOCKS5 inbound, the road's outbound) and a server (the
road's inbound, direct outbound). A local server sends as many zero bytes as each client asks for.
Printed: one large download per road (rate, ratio to the TCP road) and the CPU time of both
korvanes per GiB; then the time to the first byte of a short request through ShadowQUIC with the
cached QUIC connection and with a fresh one (a client just started, so the QUIC handshake and the
authentication stream come first), as medians.

--before runs a second binary's ShadowQUIC pair too, its rounds interleaved with the first's;
--ngtcp2 adds ngtcp2's example HTTP/3 pair (gtlsserver, gtlsclient) moving the same size; --pin
puts each road's client side on the first CPU and its server side on the second. The server
korvane's send system calls are counted (perf stat) and set against the packets the transfer
needs (its size over 1,400 bytes of payload a packet).

--streams N,M,... runs instead, for each count, that many downloads and as many uploads at once
(the size shared among them) through each pair, interleaved: the rate as a ratio to the TCP road,
the CPU seconds of both korvanes per GiB, and the client's (downloads) or server's (uploads)
`sendto` calls per MiB: its writes to the local TCP sockets (QUIC's own sends are sendmsg or
sendmmsg)."""

import argparse
import json
import os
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from socks_bench import (cpu_seconds, download, free_port, serve_in_threads, socks_connect, wait_port,  # noqa: E402
                         zero_server)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PIN = {"client": None, "server": None}


def pinned(role, argv):
    cpu = PIN[role]
    return ["taskset", "-c", cpu, *argv] if cpu is not None else argv


class Korvane:
    def __init__(self, binary, config, wait_for=None, role="server"):
        self.dir = tempfile.mkdtemp(prefix="korvane-sqbench-")
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen(pinned(role, [binary, "-c", "config.json"]), cwd=self.dir, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        # Its log is read on, so a full pipe never stops it.
        self.lines = []
        if wait_for:
            for line in self.proc.stdout:
                if wait_for in line:
                    break
            else:
                raise SystemExit(f"korvane ended before '{wait_for}'")
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            if len(self.lines) < 1000:
                self.lines.append(line)

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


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


GSO = {}


def shadowquic_pair(binary):
    port, socks = free_udp_port(), free_port()
    server = Korvane(binary, server_config({"type": "shadowquic", "address": "127.0.0.1", "port": port,
                                            "username": "u", "password": "p", **GSO}), "ShadowQuic inbound listening")
    client = start_shadowquic_client(binary, port, socks)
    return server, client, socks, port


def start_shadowquic_client(binary, port, socks):
    client = Korvane(binary, client_config(socks, {"type": "shadowquic", "address": "127.0.0.1", "port": port,
                                                   "username": "u", "password": "p", **GSO,
                                                   "tls": {"enable": True, "insecure": True}}), role="client")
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
    client = Korvane(binary, client_config(socks, outbound), role="client")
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


SEND_CALLS = "syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendmmsg"


def count_sends(pid, events=SEND_CALLS):
    """perf stat on the process's send system calls, or None without perf."""
    if not shutil.which("perf"):
        return None
    out = tempfile.NamedTemporaryFile(prefix="korvane-sqbench-perf-", delete=False)
    out.close()
    p = subprocess.Popen(["perf", "stat", "-x,", "-o", out.name, "-e", events, "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)  # perf attaches
    return p, out.name


def sends_counted(handle):
    if handle is None:
        return None
    p, path = handle
    p.send_signal(signal.SIGINT)
    p.wait()
    total = 0
    with open(path) as f:
        for line in f:
            parts = line.split(",")
            if len(parts) > 2 and parts[0].strip().isdigit():
                total += int(parts[0])
    os.unlink(path)
    return total


def measure(name, pair, server_port, size):
    server, client, socks = pair[:3]
    download(socks, server_port, 64 << 20)  # warm-up
    before = server.cpu() + client.cpu()
    perf = count_sends(server.proc.pid)
    took = download(socks, server_port, size)
    sends = sends_counted(perf)
    cpu = (server.cpu() + client.cpu() - before) / (size / (1 << 30))
    return took, cpu, sends


def sink_server(port):
    """Reads each connection to its end and drops what came; answers one byte then."""
    srv = socket.create_server(("127.0.0.1", port), backlog=1024)

    def serve(c):
        with c:
            buf = bytearray(1 << 20)
            try:
                while c.recv_into(buf):
                    pass
                c.sendall(b"k")
            except OSError:
                pass

    serve_in_threads(srv, serve)


def upload(proxy_port, sink_port, size):
    chunk = bytes(1 << 20)
    with socket.create_connection(("127.0.0.1", proxy_port)) as s:
        socks_connect(s, sink_port)
        left = size
        while left > 0:
            n = min(left, len(chunk))
            s.sendall(chunk[:n] if n < len(chunk) else chunk)
            left -= n
        s.shutdown(socket.SHUT_WR)
        if s.recv(1) != b"k":
            raise SystemExit("upload not answered")


def concurrent(pair, port, size, streams, up):
    """Seconds for `streams` transfers of size/streams each at once; CPU s/GiB; send calls."""
    server, client, socks = pair[:3]
    each = size // streams
    writer = server if up else client
    before = server.cpu() + client.cpu()
    perf = count_sends(writer.proc.pid, "syscalls:sys_enter_sendto")
    start = time.perf_counter()
    job = upload if up else download
    threads = [threading.Thread(target=job, args=(socks, port, each)) for _ in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - start
    sends = sends_counted(perf)
    cpu = (server.cpu() + client.cpu() - before) / (each * streams / (1 << 30))
    return took, cpu, sends


def run_streams(args, binary, size, origin):
    sink = free_port()
    sink_server(sink)
    counts = [int(n) for n in args.streams.split(",")]
    roads = {"shadowquic": shadowquic_pair(binary), args.road: tcp_pair(binary, args.road)}
    if args.before:
        roads["shadowquic (before)"] = shadowquic_pair(os.path.abspath(args.before))
    try:
        results = {}
        for _ in range(args.rounds):
            for n in counts:
                for up in (False, True):
                    for name, pair in roads.items():
                        download(pair[2], origin, 16 << 20)  # warm-up
                        r = concurrent(pair, sink if up else origin, size, n, up)
                        results.setdefault((name, n, up), []).append(r)

        def median(key):
            rs = sorted(results[key], key=lambda r: r[0])
            return rs[len(rs) // 2]

        print(f"{args.gib:g} GiB in N transfers at once over loopback, median of {args.rounds} interleaved rounds; "
              "sends per MiB: the writer's send calls (client for downloads, server for uploads)")
        for up in (False, True):
            for n in counts:
                base = median((args.road, n, up))
                for name in roads:
                    took, cpu, sends = median((name, n, up))
                    per_mib = "-" if sends is None else f"{sends / (size / (1 << 20)):.0f}"
                    print(f"  {'upload' if up else 'download':8s} {n:3d} {name:20s} "
                          f"{size / took / (1 << 20):7.0f} MiB/s  {base[0] / took:.2f}   "
                          f"CPU {cpu:6.2f} s/GiB  sends/MiB {per_mib}")
    finally:
        for pair in roads.values():
            pair[0].stop()
            pair[1].stop()


def ngtcp2_pair_measure(size):
    """ngtcp2's example server and client: one HTTP/3 GET of `size` generated bytes."""
    d = tempfile.mkdtemp(prefix="korvane-sqbench-ngtcp2-")
    key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"], check=True,
                   capture_output=True)
    port = free_udp_port()
    server = subprocess.Popen(pinned("server", ["/usr/sbin/gtlsserver", "-q", f"--max-dyn-length={size + 1}",
                                                "127.0.0.1", str(port), key, cert]), cwd=d,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        s0 = cpu_seconds(server.pid)
        perf = count_sends(server.pid)
        start = time.perf_counter()
        client = subprocess.Popen(pinned("client", ["/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close",
                                                    "--no-quic-dump", "--no-http-dump", "127.0.0.1", str(port),
                                                    f"https://127.0.0.1:{port}/{size}"]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ru = os.wait4(client.pid, 0)[2]
        took = time.perf_counter() - start
        sends = sends_counted(perf)
        cpu = (cpu_seconds(server.pid) - s0 + ru.ru_utime + ru.ru_stime) / (size / (1 << 30))
        return took, cpu, sends
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(d, ignore_errors=True)


def sends_per_8(sends, size):
    if sends is None:
        return "-"
    return f"{sends / (size / 1400) * 8:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--road", choices=["trojan", "socks5"], default="trojan")
    ap.add_argument("--samples", type=int, default=20)
    ap.add_argument("--before", help="a second korvane binary whose ShadowQUIC pair runs interleaved")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--gso", action="store_true", help="gso on at both ShadowQUIC ends")
    ap.add_argument("--ngtcp2", action="store_true", help="also ngtcp2's example pair")
    ap.add_argument("--pin", help="CLIENT_CPU,SERVER_CPU")
    ap.add_argument("--streams", help="transfers at once, a comma-separated list of counts")
    args = ap.parse_args()
    binary = os.path.abspath(args.korvane)
    size = int(args.gib * (1 << 30))
    if args.gso:
        GSO["gso"] = True
    if args.pin:
        PIN["client"], PIN["server"] = args.pin.split(",")
    origin = free_port()
    zero_server(origin)
    if args.streams:
        return run_streams(args, binary, size, origin)

    sq = shadowquic_pair(binary)
    tcp = tcp_pair(binary, args.road)
    old = shadowquic_pair(os.path.abspath(args.before)) if args.before else None
    try:
        results = {"shadowquic": [], args.road: [], "shadowquic (before)": [], "ngtcp2 example": []}
        for _ in range(args.rounds):
            results["shadowquic"].append(measure("shadowquic", sq, origin, size))
            if old:
                results["shadowquic (before)"].append(measure("shadowquic", old, origin, size))
            results[args.road].append(measure(args.road, tcp, origin, size))
            if args.ngtcp2:
                results["ngtcp2 example"].append(ngtcp2_pair_measure(size))

        def median(name):
            rs = sorted(results[name], key=lambda r: r[0])
            return rs[len(rs) // 2]

        tcp_took, tcp_cpu, _ = median(args.road)
        print(f"download of {args.gib:g} GiB over loopback, client and server (log level info), "
              f"median of {args.rounds} interleaved rounds; send calls of the server per 8 packets")
        print(f"  {args.road:20s} {size / tcp_took / (1 << 20):8.0f} MiB/s  1.00   CPU {tcp_cpu:6.2f} s/GiB")
        for name in ("shadowquic", "shadowquic (before)", "ngtcp2 example"):
            if not results[name]:
                continue
            took, cpu, sends = median(name)
            print(f"  {name:20s} {size / took / (1 << 20):8.0f} MiB/s  {tcp_took / took:.2f}   CPU {cpu:6.2f} s/GiB"
                  f"  ({cpu / tcp_cpu:.2f}x)   sends/8 packets {sends_per_8(sends, size)}")
        if results["ngtcp2 example"]:
            ng = median("ngtcp2 example")[0]
            print(f"  shadowquic against the ngtcp2 example pair: {ng / median('shadowquic')[0]:.2f}x")
        if old:
            old[0].stop()
            old[1].stop()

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
