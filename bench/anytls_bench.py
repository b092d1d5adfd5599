"""AnyTLS throughput on loopback, in one run:

- one session carrying 1 stream against the same session carrying 100 streams at once (aggregate
  MiB/s; each of the hundred carries a sixteenth of the one), through korvane's AnyTLS inbound,
  opened by the frame-level client of the e2e tests;
- bytes on the wire per payload byte of a download through korvane's AnyTLS pair (client korvane
  with a SOCKS5 inbound and the AnyTLS outbound, server korvane with the AnyTLS inbound), counted
  by a forwarder between the two;
- that pair's throughput against the same transfer through korvane's Trojan pair, when the build
  has the Trojan kinds, with the CPU time of both korvanes of each pair per GiB: a download, and
  an upload (a PUT sent by this script into an origin that drops what it reads).

Given several binaries (a build before and after a change), every round runs each of them in
turn, the two pairs in the opposite order each round, and the medians over the rounds are
printed per binary. `--pairs-only` leaves out the session and wire figures. `--pin S,C` runs
every server korvane on CPU S and every client korvane on CPU C (one worker each), so that the
scheduler moves no thread between rounds; run the bench itself on other CPUs.

    python3 bench/anytls_bench.py build/korvane [other/korvane ...] [--mib 256] [--rounds 1] [--origins 4] [--pairs-only] [--pin S,C]
"""

import argparse
import json
import os
import shutil
import statistics
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HARNESS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e")
sys.path.insert(0, HARNESS_DIR)
import anytls_peer as at  # noqa: E402
from harness import HASHING_WEB_SERVER, free_port, wait_for_port  # noqa: E402


def start(argv, cwd):
    return subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# The CPUs of the server and the client korvane, when pinned.
PIN = None


def korvane(binary, workdir, name, config):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        json.dump(config, f)
    argv = [binary, "-c", path]
    if PIN:
        argv = ["taskset", "-c", PIN[0] if "server" in name else PIN[1]] + argv
    return start(argv, workdir)


def config(inbounds, servers, final):
    all_servers = {"direct": {"type": "direct"}}
    all_servers.update(servers)
    return {"inbounds": inbounds, "outbounds": {"servers": all_servers, "final_outbound": final},
            # Every target is an address: the DNS server is never asked.
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                          "outbound": "direct"}},
                    "default_server": "local"},
            "router": {"rules": []}, "log": {"level": "warn", "color": False}}


class Counter:
    """A TCP forwarder that counts the bytes each way."""

    def __init__(self, target_port):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.target = target_port
        self.up = self.down = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                a, _ = self.listener.accept()
            except OSError:
                return
            b = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self._pipe, args=(a, b, "up"), daemon=True).start()
            threading.Thread(target=self._pipe, args=(b, a, "down"), daemon=True).start()

    def _pipe(self, src, dst, way):
        while True:
            try:
                data = src.recv(1 << 16)
            except OSError:
                data = b""
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            setattr(self, way, getattr(self, way) + len(data))
            try:
                dst.sendall(data)
            except OSError:
                return


# Takes one PUT per connection and drops its body: the hashing origin would set the upload's rate.
UPLOAD_SINK = """
import socket, sys, threading
sys.path.insert(0, sys.argv[2])
from harness import read_http_head
def serve(c):
    with c:
        try:
            lines, rest = read_http_head(c)
        except AssertionError:  # the client left inside the head
            return
        length = next(int(l.split(":", 1)[1]) for l in lines[1:] if l.lower().startswith("content-length:"))
        if any("100-continue" in l.lower() for l in lines):
            c.sendall(b"HTTP/1.1 100 Continue\\r\\n\\r\\n")
        left = length - len(rest)
        buf = bytearray(1 << 20)
        while left > 0:
            n = c.recv_into(buf)
            if n == 0:
                return
            left -= n
        c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n")
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def cpu_seconds(procs):
    """User and system time the processes have used so far."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in procs:
        with open(f"/proc/{p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / tick


def cpu_per_gib(procs, before, mib):
    """CPU seconds per GiB each of `procs` spent since `before` (their cpu_seconds then)."""
    return [(cpu_seconds([p]) - b) * 1024 / mib for p, b in zip(procs, before)]


class BenchClient(at.Client):
    """The end-to-end tests' frame-level client, counting each stream's payload instead of keeping
    it, reading frames without copying the rest of its buffer for each one, and waking its waiter
    only for frames other than Psh: Python's costs per frame and per byte would otherwise be most
    of what the session figures measure, the more so with many streams."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.received = {}

    def _read(self):
        buf = bytearray()
        self.sock.settimeout(0.05)
        try:
            while True:
                with self.io_lock:
                    try:
                        part = self.sock.recv(1 << 16)
                    except (socket.timeout, ssl.SSLWantReadError):
                        continue
                if not part:
                    raise EOFError("session ended")
                buf += part
                pos = 0
                while len(buf) - pos >= 7:
                    cmd, sid, n = struct.unpack_from("!BIH", buf, pos)
                    if len(buf) - pos < 7 + n:
                        break
                    if cmd == at.PSH:
                        self.received[sid] = self.received.get(sid, 0) + n
                    else:
                        self._deliver(cmd, sid, bytes(buf[pos + 7:pos + 7 + n]))
                    pos += 7 + n
                del buf[:pos]
        except (EOFError, OSError):
            with self.cond:
                self.ended = True
                self.cond.notify_all()


def curl_rate(socks, url, mib, procs=()):
    """MiB/s of one download, and the CPU seconds per GiB that each of `procs` spent on it."""
    cpu = [cpu_seconds([p]) for p in procs]
    t = time.monotonic()
    subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "-x", f"socks5://127.0.0.1:{socks}", url], check=True)
    rate = mib / (time.monotonic() - t)
    return rate, cpu_per_gib(procs, cpu, mib)


def upload_rate(socks, sink_port, mib, procs=()):
    """MiB/s of one upload of `mib` MiB through the SOCKS5 port into the sink, and the CPU seconds
    per GiB that each of `procs` spent on it. Sent from one buffer by this process: curl's upload
    reads its file in small steps and would set the rate."""
    chunk = os.urandom(1 << 20)
    cpu = [cpu_seconds([p]) for p in procs]
    t = time.monotonic()
    with socket.create_connection(("127.0.0.1", socks)) as c:
        c.sendall(b"\x05\x01\x00")
        if c.recv(2) != b"\x05\x00":
            raise SystemExit("SOCKS5 method refused")
        c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", sink_port))
        reply = b""
        while len(reply) < 10:
            part = c.recv(10 - len(reply))
            if not part:
                raise SystemExit("SOCKS5 connect failed")
            reply += part
        if reply[1] != 0:
            raise SystemExit(f"SOCKS5 connect refused: {reply[1]}")
        c.sendall(f"PUT /up HTTP/1.1\r\nHost: sink\r\nContent-Length: {mib << 20}\r\n\r\n".encode())
        for _ in range(mib):
            c.sendall(chunk)
        answer = c.recv(4096)
        if not answer.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"upload failed: {answer[:40]!r}")
    rate = mib / (time.monotonic() - t)
    return rate, cpu_per_gib(procs, cpu, mib)


def pair(binary, workdir, kind, web_port, via_counter=False):
    port = free_port()
    if kind == "anytls":
        inbound = {"type": "anytls", "address": "127.0.0.1", "port": port, "password": "bench"}
    else:
        inbound = {"type": "trojan", "address": "127.0.0.1", "port": port, "password": "bench"}
    procs = [korvane(binary, workdir, f"{kind}-server.json", config({"in": inbound}, {}, "direct"))]
    wait_for_port(port)
    counter = Counter(port) if via_counter else None
    socks = free_port()
    out = {"type": kind, "address": "127.0.0.1", "port": counter.port if counter else port, "password": "bench",
           "tls": {"enable": True, "insecure": True}}
    procs.append(korvane(binary, workdir, f"{kind}-client.json",
                         config({"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}}, {"out": out}, "out")))
    wait_for_port(socks)
    return procs, socks, counter


def session_streams(binary, workdir, web_ports, streams, mib_each):
    """Aggregate MiB/s of `streams` downloads on one session, spread over the origins, and the
    server korvane's CPU seconds per GiB."""
    port = free_port()
    server = korvane(binary, workdir, "streams-server.json",
                     config({"in": {"type": "anytls", "address": "127.0.0.1", "port": port, "password": "bench"}},
                            {}, "direct"))
    try:
        wait_for_port(port)
        c = BenchClient(port, "bench", timeout=600)
        c.authenticate()
        t = time.monotonic()
        cpu = cpu_seconds([server])
        ids = [c.open("127.0.0.1", web_ports[i % len(web_ports)]) for i in range(streams)]
        for sid in ids:
            c.send(at.PSH, sid, f"GET /f{mib_each}.bin HTTP/1.0\r\n\r\n".encode())
        c.wait(lambda: all(sid in c.fins for sid in ids), timeout=600)
        elapsed = time.monotonic() - t
        total = sum(c.received.get(sid, 0) for sid in ids)
        spent = cpu_seconds([server]) - cpu
        c.close()
        return total / (1 << 20) / elapsed, spent * (1 << 30) / total
    finally:
        server.kill()
        server.wait()


def hundred_mib(mib):
    """Each of the hundred streams: long enough that opening them is a small part of the time."""
    return max(4, mib // 16)


def measure(binary, workdir, web_ports, mib, sink_port, round_no, pairs_only):
    """One round of every figure for one binary."""
    web_port = web_ports[0]
    out = {}
    if not pairs_only:
        out["one"], out["one_cpu"] = session_streams(binary, workdir, web_ports[:1], 1, mib)
        out["hundred"], out["hundred_cpu"] = session_streams(binary, workdir, web_ports, 100, hundred_mib(mib))
        procs, socks, counter = pair(binary, workdir, "anytls", web_port, via_counter=True)
        try:
            curl_rate(socks, f"http://127.0.0.1:{web_port}/f4.bin", 4)
            out["wire"] = counter.down / (4 << 20)
        finally:
            for p in procs:
                p.kill()
                p.wait()
    kinds = ("anytls", "trojan") if round_no % 2 == 0 else ("trojan", "anytls")
    for kind in kinds:
        procs, socks, _ = pair(binary, workdir, kind, web_port)
        try:
            time.sleep(0.2)
            if any(p.poll() is not None for p in procs):
                continue
            # procs: the server korvane, then the client
            for suffix, (rate, cpu) in (
                    ("", curl_rate(socks, f"http://127.0.0.1:{web_port}/f{mib}.bin", mib, procs)),
                    ("_up", upload_rate(socks, sink_port, mib, procs))):
                out[kind + suffix] = rate
                out[kind + suffix + "_cpu"] = sum(cpu)
                out[kind + suffix + "_server_cpu"], out[kind + suffix + "_client_cpu"] = cpu
        finally:
            for p in procs:
                p.kill()
                p.wait()
    return out


def report(binary, rounds):
    med = {k: statistics.median(r[k] for r in rounds) for k in rounds[0] if all(k in r for r in rounds)}
    print(f"{binary} ({len(rounds)} round{'s' if len(rounds) > 1 else ''}, medians)")
    if "one" in med:
        print(f"  one session, 1 stream:    {med['one']:8.1f} MiB/s, server {med['one_cpu']:.2f} CPU s/GiB")
        print(f"  one session, 100 streams: {med['hundred']:8.1f} MiB/s aggregate ({med['hundred'] / med['one']:.2f}x), "
              f"server {med['hundred_cpu']:.2f} CPU s/GiB")
        print(f"  wire bytes per payload byte (4 MiB down): {med['wire']:.4f}")
    for way, suffix in (("down", ""), ("up", "_up")):
        for kind in ("anytls", "trojan"):
            if kind + suffix in med:
                print(f"  {kind} pair {way}: {med[kind + suffix]:8.1f} MiB/s, {med[kind + suffix + '_cpu']:.2f} CPU s/GiB "
                      f"(both korvanes; server {med[kind + suffix + '_server_cpu']:.2f}, "
                      f"client {med[kind + suffix + '_client_cpu']:.2f})")
            else:
                print(f"  {kind} {way}: this build has no such pair")
        if "trojan" + suffix in med:
            ratios = [r["anytls" + suffix] / r["trojan" + suffix] for r in rounds]
            cpu = [r["anytls" + suffix + "_cpu"] / r["trojan" + suffix + "_cpu"] for r in rounds]
            # A side too quick to have a tick of its own in a round has no ratio that round.
            side = {}
            for s in ("server", "client"):
                each = [r[f"anytls{suffix}_{s}_cpu"] / r[f"trojan{suffix}_{s}_cpu"] for r in rounds
                        if r[f"trojan{suffix}_{s}_cpu"] > 0]
                side[s] = f"{statistics.median(each):.2f}x" if each else "-"
            print(f"  anytls against trojan, {way}: {statistics.median(ratios):.2f}x throughput "
                  f"(rounds {', '.join(f'{x:.2f}' for x in ratios)}), "
                  f"{statistics.median(cpu):.2f}x CPU per GiB (rounds {', '.join(f'{x:.2f}' for x in cpu)}; "
                  f"server {side['server']}, client {side['client']})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="+")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--origins", type=int, default=4)
    ap.add_argument("--pairs-only", action="store_true")
    ap.add_argument("--pin", help="S,C: the server korvane's CPU and the client korvane's")
    args = ap.parse_args()
    if args.pin:
        global PIN
        PIN = args.pin.split(",")
        if len(PIN) != 2:
            raise SystemExit("--pin takes two CPUs: S,C")
    binaries = [os.path.abspath(b) for b in args.binary]
    workdir = tempfile.mkdtemp(prefix="korvane-anytls-bench-")
    www = os.path.join(workdir, "www")
    os.mkdir(www)
    for mib in {args.mib, hundred_mib(args.mib), 4}:
        with open(os.path.join(www, f"f{mib}.bin"), "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
    # A hundred downloads from one Python origin would measure its interpreter lock: they are
    # spread over several origin processes (one alone serves the single stream and the pairs).
    web_ports = [free_port() for _ in range(args.origins)]
    webs = [start([sys.executable, "-c", HASHING_WEB_SERVER, str(p), www], workdir) for p in web_ports]
    sink_port = free_port()
    webs.append(start([sys.executable, "-c", UPLOAD_SINK, str(sink_port), HARNESS_DIR], workdir))
    for p in web_ports + [sink_port]:
        wait_for_port(p)
    try:
        results = {b: [] for b in binaries}
        for i in range(args.rounds):
            for b in binaries:
                results[b].append(measure(b, workdir, web_ports, args.mib, sink_port, i, args.pairs_only))
        for b in binaries:
            report(b, results[b])
    finally:
        for web in webs:
            web.kill()
            web.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
