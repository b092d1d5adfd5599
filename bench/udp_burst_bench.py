#!/usr/bin/python3
"""UDP bursts through every outbound that carries UDP, against the direct road of the same korvane.

    python3 bench/udp_burst_bench.py build/korvane [--other OLD] [--rounds 5] [--count 1000] [--size 100]
        [--pin C,S] [--roads direct,sq-datagram,...] [--paced SECONDS]

A client korvane (one SOCKS5 inbound per road) in front of: direct; ShadowQUIC in datagram and in
stream mode, Trojan, AnyTLS and SOCKS5 to a server korvane (their inbounds, then direct); VMess to
v2ray; Shadowsocks (aes-128-gcm) to ss-server. Each burst is one UDP association sending `--count`
datagrams of `--size` bytes back to back to a UDP echo on loopback; printed per road are the
replies the client got and the datagrams the echo got (the median and the worst of the rounds),
and the ratio of replies to the direct road's. Rounds interleave the roads and, with `--other`,
the binaries (each client with a server korvane of its own binary). `--pin C,S` runs the client
korvane under `taskset -c C` and the servers under `-c S`; the script and the echo run wherever
the system puts them. `--paced SECONDS` measures instead, on the roads given, 20 datagrams a
second of 10 to 1,200 bytes on one association while two downloads through the same road run
flat out, for SECONDS per round: the replies, and the downloads' MiB/s. Not a test: it measures
loss, which a timed test must not."""

import argparse
import json
import os
import random
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import (Process, TcpServer, UdpEcho, free_port, proxy_config, socks5_connect,  # noqa: E402
                     socks5_udp_associate, socks5_udp_header, wait_for_port)

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
SS_METHOD, SS_PASSWORD = "aes-128-gcm", "burst-bench"
PASSWORD = "burst bench"
ROADS = ["direct", "sq-datagram", "sq-stream", "trojan", "anytls", "vmess", "shadowsocks", "socks5"]
BUFFER = 8 << 20


def pinned(argv, cpus):
    return ["taskset", "-c", cpus] + argv if cpus else argv


def write(work, name, conf):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


def make_cert(work):
    key, cert = os.path.join(work, "k.pem"), os.path.join(work, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-keyout", key, "-out", cert, "-days", "1"], check=True, capture_output=True)
    return cert, key


def start_peers(work, cpus):
    """v2ray and ss-server, shared by every client."""
    ports = {k: free_port() for k in ("vmess", "ss")}
    v2ray = {"log": {"loglevel": "warning"},
             "inbounds": [{"listen": "127.0.0.1", "port": ports["vmess"], "protocol": "vmess",
                           "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
             "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}}]}
    procs = [Process(pinned(["v2ray", "-config", write(work, "v2ray.json", v2ray)], cpus)),
             Process(pinned(["ss-server", "-s", "127.0.0.1", "-p", str(ports["ss"]), "-k", SS_PASSWORD,
                             "-m", SS_METHOD, "-u"], cpus))]
    for p in ports.values():
        wait_for_port(p)
    return procs, ports


def start_server(korvane, work, cpus, cert, key, n):
    """A server korvane of the same binary as its client: both ends of a road change together."""
    ports = {k: free_port() for k in ("sq", "trojan", "anytls", "socks5")}
    inbounds = {
        "sqin": {"type": "shadowquic", "address": "127.0.0.1", "port": ports["sq"], "username": "u", "password": "p"},
        "trin": {"type": "trojan", "address": "127.0.0.1", "port": ports["trojan"], "password": PASSWORD,
                 "tls": {"enable": True, "cert": cert, "key": key}},
        "atin": {"type": "anytls", "address": "127.0.0.1", "port": ports["anytls"], "password": PASSWORD},
        "s5in": {"type": "socks5", "address": "127.0.0.1", "port": ports["socks5"]},
    }
    conf = write(work, f"server{n}.json", proxy_config(inbounds, level="info"))
    p = Process(pinned([korvane, "-c", conf], cpus), cwd=work)
    p.wait_for_line("ShadowQuic inbound listening on", 20)
    for k in ("trojan", "anytls", "socks5"):
        wait_for_port(ports[k])
    return p, ports


def client_config(ports):
    sq = {"type": "shadowquic", "address": "127.0.0.1", "port": ports["sq"], "username": "u", "password": "p",
          "tls": {"enable": True, "insecure": True}}
    servers = {
        "sq-datagram": dict(sq, udp_mod="datagram"),
        "sq-stream": dict(sq, udp_mod="stream"),
        "trojan": {"type": "trojan", "address": "127.0.0.1", "port": ports["trojan"], "password": PASSWORD,
                   "tls": {"enable": True, "insecure": True, "server_name": "localhost"}},
        "anytls": {"type": "anytls", "address": "127.0.0.1", "port": ports["anytls"], "password": PASSWORD,
                   "tls": {"enable": True, "insecure": True}},
        "vmess": {"type": "vmess", "address": "127.0.0.1", "port": ports["vmess"], "uuid": UUID,
                  "udp_mod": "aes-128-gcm"},
        "shadowsocks": {"type": "shadowsocks", "address": "127.0.0.1", "port": ports["ss"], "password": SS_PASSWORD,
                        "udp_mod": SS_METHOD},
        "socks5": {"type": "socks5", "address": "127.0.0.1", "port": ports["socks5"]},
    }
    socks = {road: free_port() for road in ROADS}
    inbounds = {f"in-{road}": {"type": "socks5", "address": "127.0.0.1", "port": port} for road, port in socks.items()}
    rules = [{"inbounds": [f"in-{road}"], "outbound": road} for road in ROADS if road != "direct"]
    return proxy_config(inbounds, servers, "direct", rules, level="info"), socks


def burst(socks_port, echo, count, size):
    """One association: `count` datagrams back to back, then the replies until none has come for a
    second. Gives (replies, datagrams the echo got)."""
    before = len(echo.sizes)
    control, relay = socks5_udp_associate(socks_port)
    with control, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
        u.bind(("127.0.0.1", 0))
        head = socks5_udp_header(echo.port)
        # One datagram first, answered, so that the flow is routed and its outbound open: the
        # burst measures the flow, not its set-up.
        u.settimeout(5)
        u.sendto(head + b"x" * size, relay)
        u.recvfrom(65536)
        payload = head + b"b" * size
        for _ in range(count):
            u.sendto(payload, relay)
        u.settimeout(1.0)
        replies = 0
        while replies < count:
            try:
                u.recvfrom(65536)
            except socket.timeout:
                break
            replies += 1
    return replies, len(echo.sizes) - before - 1


class Firehose(TcpServer):
    """Sends to every client until it goes."""

    def handle(self, conn):
        chunk = bytes(range(256)) * 256
        while True:
            conn.sendall(chunk)


def paced(socks_port, echo, firehose, seconds, rng):
    """Two downloads flat out and 20 datagrams a second on one association; gives (datagrams
    sent, replies, MiB/s of the downloads together)."""
    stop = threading.Event()
    downloaded = [0, 0]

    def download(i):
        with socks5_connect(socks_port, firehose.port) as c:
            c.settimeout(5)
            while not stop.is_set():
                part = c.recv(1 << 20)
                if not part:
                    return
                downloaded[i] += len(part)

    threads = [threading.Thread(target=download, args=(i,), daemon=True) for i in range(2)]
    for t in threads:
        t.start()
    control, relay = socks5_udp_associate(socks_port)
    sent = replies = 0
    with control, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
        u.bind(("127.0.0.1", 0))
        u.setblocking(False)
        head = socks5_udp_header(echo.port)
        started = time.monotonic()
        next_send = started
        until = started + seconds
        while True:
            now = time.monotonic()
            if now >= until + 2:
                break
            if now < until and now >= next_send:
                u.sendto(head + os.urandom(rng.randint(10, 1200)), relay)
                sent += 1
                next_send += 0.05
            r, _, _ = select.select([u], [], [], 0.01)
            if r:
                try:
                    while True:
                        u.recvfrom(65536)
                        replies += 1
                except BlockingIOError:
                    pass
        elapsed = time.monotonic() - started
    stop.set()
    for t in threads:
        t.join(timeout=10)
    return sent, replies, sum(downloaded) / elapsed / (1 << 20)


def run_paced(args, roads, clients, echo):
    firehose = Firehose()
    rng = random.Random(64)
    results = {(b, r): [] for b, _ in clients for r in roads}
    try:
        for rnd in range(args.rounds):
            for road in roads:
                order = clients if rnd % 2 == 0 else list(reversed(clients))
                for binary, socks in order:
                    results[(binary, road)].append(paced(socks[road], echo, firehose, args.paced, rng))
    finally:
        firehose.close()
    print(f"20 datagrams a second of 10-1200 bytes for {args.paced} s during two downloads, {args.rounds} rounds: "
          "replies of datagrams sent, median (worst), and the downloads' MiB/s (median)")
    for binary, _ in clients:
        print(binary)
        for road in roads:
            got = results[(binary, road)]
            shares = [r / s for s, r, _ in got]
            print(f"  {road:<12} {statistics.median(shares) * 100:6.1f}% ({min(shares) * 100:5.1f}%)  "
                  f"{statistics.median(m for _, _, m in got):7.1f} MiB/s  " +
                  " ".join(f"{r}/{s}" for s, r, _ in got))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--other", help="a second korvane binary as a client beside the first")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--size", type=int, default=100)
    ap.add_argument("--pin", help="C,S: the CPUs of the client korvane and of the servers")
    ap.add_argument("--roads", default=",".join(ROADS))
    ap.add_argument("--paced", type=float, help="seconds of paced datagrams during two downloads, per round")
    args = ap.parse_args()
    roads = args.roads.split(",")
    client_cpus, server_cpus = args.pin.split(",", 1) if args.pin else (None, None)
    if args.pin and ";" in args.pin:
        raise SystemExit("--pin takes C,S")
    binaries = [os.path.abspath(args.korvane)] + ([os.path.abspath(args.other)] if args.other else [])

    work = tempfile.mkdtemp(prefix="udp-burst-")
    procs, echo = [], UdpEcho()
    # A burst's worth, where the harness's echo keeps 1 MiB.
    echo.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
    echo.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, BUFFER)
    try:
        peers, peer_ports = start_peers(work, server_cpus)
        procs += peers
        cert, key = make_cert(work)
        clients = []
        for i, binary in enumerate(binaries):
            server, ports = start_server(binary, work, server_cpus, cert, key, i)
            procs.append(server)
            ports.update(peer_ports)
            conf, socks = client_config(ports)
            p = Process(pinned([binary, "-c", write(work, f"client{i}.json", conf)], client_cpus), cwd=work)
            procs.append(p)
            p.wait_for_line("Init ok", 20)
            for port in socks.values():
                wait_for_port(port)
            clients.append((binary, socks))
        if args.paced:
            run_paced(args, roads, clients, echo)
            return
        results = {(b, r): [] for b, _ in clients for r in roads}
        for rnd in range(args.rounds):
            for road in roads:
                order = clients if rnd % 2 == 0 else list(reversed(clients))
                for binary, socks in order:
                    results[(binary, road)].append(burst(socks[road], echo, args.count, args.size))
        print(f"{args.count} datagrams of {args.size} bytes per burst, {args.rounds} rounds; "
              "replies and datagrams at the echo: median (worst)")
        for binary, _ in clients:
            print(binary)
            direct = statistics.median(r for r, _ in results[(binary, "direct")]) if "direct" in roads else None
            print(f"  {'road':<12} {'replies':>14} {'at echo':>14} {'vs direct':>10}")
            for road in roads:
                got = results[(binary, road)]
                rep = statistics.median(r for r, _ in got)
                echo_got = statistics.median(e for _, e in got)
                ratio = f"{rep / direct:.2f}" if direct else "-"
                print(f"  {road:<12} {rep:>8.0f} ({min(r for r, _ in got):>4}) {echo_got:>8.0f} "
                      f"({min(e for _, e in got):>4}) {ratio:>10}")
        for i, p in enumerate(procs):
            lines = [line for line in p.output() if " WARN " in line or " ERROR " in line]
            if lines:
                print(f"{p.argv[-3] if len(p.argv) > 2 else p.argv[0]}: {len(lines)} WARN/ERROR lines, first: {lines[0]}")
    finally:
        for p in procs:
            p.stop()
        echo.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
