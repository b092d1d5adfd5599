"""korvane's AnyTLS outbound against korvane's AnyTLS inbound on loopback (curl both ways, UDP over
TCP, the idle pool carrying UDP associations, a reader that does not read, a server that goes), an
independent Python client against the inbound, and a Python server that records the TLS records
korvane's client writes, checked against the padding scheme."""

import hashlib
import os
import socket
import struct
import subprocess
import threading
import time

import anytls_peer as at
from harness import (E2ETest, free_port, main, proxy_config, sha256_file, socks5_connect, socks5_udp_associate,
                     socks5_udp_header, TcpEcho, UdpEcho, vm_rss_kib, wait_until)

TIMEOUT = 240
FILE_SIZE = 100 * 1024 * 1024

# Accepts TCP connections and holds them without a byte, until the test ends.
HOLDER = """
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
"""


def udp_echoes(socks, echo_port, count=100, window=10):
    """Sends `count` numbered datagrams through one SOCKS5 UDP association, `window` at a time,
    and gives how many came back intact; a datagram lost ends the count."""
    control, relay = socks5_udp_associate(socks)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    header = socks5_udp_header(echo_port)
    echoed = 0
    try:
        for start in range(0, count, window):
            waiting = set()
            for i in range(start, min(count, start + window)):
                payload = struct.pack("!I", i) + os.urandom(200)
                waiting.add(payload)
                u.sendto(header + payload, relay)
            while waiting:
                data, _ = u.recvfrom(65535)
                if data[:10] != header or data[10:] not in waiting:
                    return echoed
                waiting.discard(data[10:])
                echoed += 1
    except socket.timeout:
        pass
    finally:
        u.close()
        control.close()
    return echoed


FLOOD_BLOCK = 1 << 20
FLOOD_BLOCKS = 200  # 200 MiB, far beyond the read budget and every socket buffer on the way
RSS_BOUND_KIB = 32 * 1024


class Flood:
    """Sends `blocks` copies of one block on a socket from a thread, then its end; `sent` counts
    what the socket took."""

    def __init__(self, sock, block, blocks=FLOOD_BLOCKS):
        self.sock, self.block, self.blocks, self.sent = sock, block, blocks, 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            for _ in range(self.blocks):
                self.sock.sendall(self.block)
                self.sent += len(self.block)
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def wait_held_back(self):
        """Until the flood has made no progress for a second (held back), or has ended."""
        last, since = -1, time.monotonic()

        def still():
            nonlocal last, since
            if self.sent != last:
                last, since = self.sent, time.monotonic()
            return not self.thread.is_alive() or time.monotonic() - since > 1.0
        wait_until(still, "the flood held back", timeout=60, fail=False)


def hash_until_end(sock):
    h, n = hashlib.sha256(), 0
    sock.settimeout(60)
    while True:
        part = sock.recv(1 << 20)
        if not part:
            return h.hexdigest(), n
        h.update(part)
        n += len(part)


STREAM_CAP = 256  # the streams one server session holds open at once


class CountingEcho(TcpEcho):
    """An echo that counts the connections it holds open."""

    def __init__(self):
        self.open = 0
        self.cond = threading.Condition()
        super().__init__(backlog=512)

    def handle(self, conn):
        with self.cond:
            self.open += 1
            self.cond.notify_all()
        try:
            super().handle(conn)
        finally:
            with self.cond:
                self.open -= 1
                self.cond.notify_all()

    def wait_open(self, n, timeout=30):
        with self.cond:
            if not self.cond.wait_for(lambda: self.open == n, timeout):
                raise TimeoutError(f"{self.open} connections open, not {n}")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class AnytlsRoads(E2ETest):
    @classmethod
    def setUpClass(cls):
        cls.www, want = cls.web_root([("big.bin", FILE_SIZE)],
                                     [("a.txt", "first file\n"), ("b.txt", "second file\n" * 1000)])
        cls.big, cls.want = os.path.join(cls.www, "big.bin"), want["big.bin"]

    def setUp(self):
        super().setUp()
        self.web_port = self.hashing_web_server(self.www)

    def start_server(self, password="pw secret", level="debug"):
        port = free_port()
        config = proxy_config({"at": {"type": "anytls", "address": "127.0.0.1", "port": port, "password": password}},
                              level=level)
        return self.start_proxy(config, "server.json", ready="Anytls inbound listening on"), port

    def start_client(self, server_port, password="pw secret", disable_mux=True, level="debug"):
        socks = free_port()
        config = proxy_config({"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}},
                              {"at": {"type": "anytls", "address": "127.0.0.1", "port": server_port,
                                      "password": password, "disable_mux": disable_mux,
                                      "tls": {"enable": True, "insecure": True}}},
                              "at", level=level)
        return self.start_proxy(config, f"client-{socks}.json", ports=[socks]), socks

    def curl(self, socks, *args, timeout=150):
        return subprocess.run(["curl", "-sS", "--fail", "--max-time", str(timeout - 30), "-x",
                               f"socks5://127.0.0.1:{socks}", *args], capture_output=True, timeout=timeout)

    def test_curl_down_and_up_through_the_pair(self):
        server, port = self.start_server(level="info")
        client, socks = self.start_client(port, level="info")
        out = self.path("got.bin")
        r = self.curl(socks, "-o", out, f"http://127.0.0.1:{self.web_port}/big.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), self.want)
        os.remove(out)
        r = self.curl(socks, "-T", self.big, f"http://127.0.0.1:{self.web_port}/up")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), self.want)
        # disable_mux (the default): a session per connection, each closed with its stream.
        self.assertEqual(client.wait_for_count("Anytls created new session seq=", 2), 2)

    def test_idle_sessions_are_reused_without_disable_mux(self):
        server, port = self.start_server()
        client, socks = self.start_client(port, disable_mux=False)
        for name in ("a.txt", "b.txt", "a.txt"):
            r = self.curl(socks, f"http://127.0.0.1:{self.web_port}/{name}")
            self.assertEqual(r.returncode, 0, r.stderr)
        client.wait_for_line(r"Anytls reusing idle session seq=0")
        self.assertEqual(client.wait_for_count("Anytls created new session seq=", 1), 1)

    def test_udp_over_tcp_through_the_pair(self):
        echoes = [UdpEcho() for _ in range(2)]
        for e in echoes:
            self.addCleanup(e.close)
        server, port = self.start_server()
        client, socks = self.start_client(port)
        control, relay = socks5_udp_associate(socks)
        self.addCleanup(control.close)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        self.addCleanup(u.close)
        for e in echoes:
            for size in (1, 1400, 30000):
                payload = os.urandom(size)
                u.sendto(socks5_udp_header(e.port) + payload, relay)
                data, _ = u.recvfrom(65535)
                self.assertEqual(data[4:8], socket.inet_aton("127.0.0.1"))
                self.assertEqual(struct.unpack("!H", data[8:10])[0], e.port)
                self.assertEqual(data[10:], payload)
        client.wait_for_line("Anytls created new session")

    def test_udp_associations_share_a_mux_session_in_turn_and_at_once(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        server, port = self.start_server(level="info")
        client, socks = self.start_client(port, disable_mux=False)

        # In turn: each association ends before the next starts, and every one after the first
        # is carried by the first session, taken again from the pool.
        for i in range(20):
            self.assertEqual(udp_echoes(socks, echo.port), 100, f"association {i}")
            client.wait_for_count("Anytls session seq=0 is idle", i + 1)
        self.assertEqual(client.wait_for_count("Anytls reusing idle session seq=0", 19), 19)
        # TCP streams on that session, before and beside associations.
        r = self.curl(socks, f"http://127.0.0.1:{self.web_port}/b.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"second file\n" * 1000)
        self.assertEqual(sum("Anytls created new session seq=" in line for line in client.output()), 1)

        # At once: five associations and two TCP fetches side by side.
        results = [None] * 5
        def one(k):
            results[k] = udp_echoes(socks, echo.port)
        threads = [threading.Thread(target=one, args=(k,)) for k in range(5)]
        for t in threads:
            t.start()
        fetches = [self.curl(socks, f"http://127.0.0.1:{self.web_port}/{name}") for name in ("a.txt", "b.txt")]
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(results, [100] * 5)
        self.assertEqual([f.stdout for f in fetches], [b"first file\n", b"second file\n" * 1000])
        self.assertFalse(any("outbound actively closed" in line for line in client.output()))

    def assert_flood_held_back(self, flood, procs, before):
        flood.wait_held_back()
        for name, p in procs.items():
            grown = vm_rss_kib(p.proc.pid) - before[name]
            self.assertLess(grown, RSS_BOUND_KIB, f"{name} grew {grown} KiB while held back")
        self.assertLess(flood.sent, FLOOD_BLOCK * FLOOD_BLOCKS, "the flood was never held back")

    def test_a_reader_that_does_not_read_holds_back_a_flood_either_way(self):
        block = os.urandom(FLOOD_BLOCK)
        h = hashlib.sha256()
        for _ in range(FLOOD_BLOCKS):
            h.update(block)
        want = (h.hexdigest(), FLOOD_BLOCK * FLOOD_BLOCKS)
        server, port = self.start_server(level="info")
        client, socks = self.start_client(port, level="info")
        procs = {"server": server, "client": client}
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(30)
        self.addCleanup(listener.close)
        target_port = listener.getsockname()[1]

        # Up, the target does not read: the server's session must hold the client back. Down, the
        # local client does not read: the client's session must hold the server back.
        for direction in ("up", "down"):
            with self.subTest(direction=direction):
                local = socks5_connect(socks, target_port, timeout=30)
                self.addCleanup(local.close)
                target, _ = listener.accept()
                self.addCleanup(target.close)
                sender, reader = (local, target) if direction == "up" else (target, local)
                before = {name: vm_rss_kib(p.proc.pid) for name, p in procs.items()}
                flood = Flood(sender, block)
                self.assert_flood_held_back(flood, procs, before)
                self.assertEqual(hash_until_end(reader), want)
                flood.thread.join(timeout=30)

    def test_a_server_that_goes_ends_every_stream(self):
        holder = free_port()
        self.peer(["python3", "-c", HOLDER, str(holder)], port=holder)
        server, port = self.start_server()
        client, socks = self.start_client(port, disable_mux=False)
        conns = []
        for _ in range(3):
            c = socks5_connect(socks, holder)
            self.addCleanup(c.close)
            conns.append(c)
        # Every stream has reached the holder through the server before the server goes.
        server.wait_for_count("no rule matched", 3, timeout=15)
        server.stop()
        for c in conns:
            c.settimeout(15)
            try:
                self.assertEqual(c.recv(1), b"")
            except ConnectionResetError:
                pass

    def test_an_independent_client_fetches_through_the_inbound(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        server, port = self.start_server()
        c = at.Client(port, "pw secret")
        self.addCleanup(c.close)
        c.authenticate()
        c.wait(lambda: any(cmd == at.SERVER_SETTINGS for cmd, _, _ in c.control))
        self.assertIn((at.SERVER_SETTINGS, 0, b"v=2\n"), c.control)
        a = c.open("127.0.0.1", self.web_port)
        b = c.open("127.0.0.1", self.web_port)
        c.send(at.PSH, a, b"GET /a.txt HTTP/1.0\r\n\r\n")
        c.send(at.PSH, b, b"")  # an empty Psh is not the end of a stream
        c.send(at.PSH, b, b"GET /b.txt HTTP/1.0\r\n\r\n")
        got_b = c.read_until_fin(b)
        got_a = c.read_until_fin(a)
        self.assertIn(a, c.synacks)
        self.assertTrue(got_a.endswith(b"\r\n\r\nfirst file\n"), got_a[-100:])
        self.assertTrue(got_b.endswith(b"second file\n" * 1000), got_b[:200])
        c.send(at.HEART_REQ, 77)
        c.wait(lambda: (at.HEART_RESP, 0, b"") in c.control)
        # UDP over TCP in connect mode: lengths only, every packet to the request's destination.
        uot = c.open(at.UOT_MAGIC.decode(), 0)
        c.send(at.PSH, uot, b"\x01" + at.socks_addr("127.0.0.1", echo.port) + struct.pack("!H", 5) + b"hello")
        c.wait(lambda: bytes(c.data.get(uot, b"")) == struct.pack("!H", 5) + b"hello")
        # And without it: each packet with its address, the replies with the echo's.
        uot2 = c.open(at.UOT_MAGIC.decode(), 0)
        c.send(at.PSH, uot2, b"\x00" + at.socks_addr("127.0.0.1", echo.port))
        packet = at.uot_addr("127.0.0.1", echo.port) + struct.pack("!H", 3) + b"abc"
        c.send(at.PSH, uot2, packet[:4])
        c.send(at.PSH, uot2, packet[4:])
        c.wait(lambda: bytes(c.data.get(uot2, b"")) == packet)

    def test_a_hundred_parallel_streams_share_one_session(self):
        server, port = self.start_server(level="info")
        c = at.Client(port, "pw secret", timeout=60)
        self.addCleanup(c.close)
        c.authenticate()
        ids = [c.open("127.0.0.1", self.web_port) for _ in range(100)]
        for i, sid in enumerate(ids):
            c.send(at.PSH, sid, f"GET /{'ab'[i % 2]}.txt HTTP/1.0\r\n\r\n".encode())
        c.wait(lambda: all(sid in c.fins for sid in ids), timeout=60)
        for i, sid in enumerate(ids):
            body = bytes(c.data.get(sid, b"")).partition(b"\r\n\r\n")[2]
            self.assertEqual(body, b"first file\n" if i % 2 == 0 else b"second file\n" * 1000, sid)
        self.assertEqual(server.wait_for_count("Anytls inbound accept from", 1), 1)

    def test_a_session_opening_thousands_of_streams_holds_only_its_cap(self):
        echo = CountingEcho()
        self.addCleanup(echo.close)
        server, port = self.start_server(level="info")
        c = at.Client(port, "pw secret", timeout=60)
        self.addCleanup(c.close)
        c.authenticate()
        c.wait(lambda: any(cmd == at.SERVER_SETTINGS for cmd, _, _ in c.control))
        before = open_descriptors(server.proc.pid)
        ids = c.open_many("127.0.0.1", echo.port, 5000)
        c.wait(lambda: len(c.synacks) == len(ids), timeout=60)
        admitted, refused = ids[:STREAM_CAP], ids[STREAM_CAP:]
        self.assertEqual(sorted(c.refusals), refused)
        self.assertEqual(set(c.refusals.values()), {b"too many open streams"})
        c.wait(lambda: len(c.fins) >= len(refused))
        self.assertEqual(c.fins, set(refused))
        echo.wait_open(STREAM_CAP)
        # One outbound connection per open stream, and nothing for the refused ones.
        self.assertLessEqual(open_descriptors(server.proc.pid) - before, STREAM_CAP + 8)

        # The session and its open streams go on.
        c.send(at.PSH, admitted[0], b"still here")
        c.wait(lambda: bytes(c.data.get(admitted[0], b"")) == b"still here")
        # A second client is served meanwhile.
        c2 = at.Client(port, "pw secret")
        self.addCleanup(c2.close)
        c2.authenticate()
        other = c2.open("127.0.0.1", echo.port)
        c2.send(at.PSH, other, b"second client")
        c2.wait(lambda: bytes(c2.data.get(other, b"")) == b"second client")
        self.assertEqual(c2.refusals, {})
        # A stream that ends gives its place back: the next one is admitted.
        c.send(at.FIN, admitted[1])
        server.wait_for_line("Stream closed")
        again = c.open("127.0.0.1", echo.port)
        c.wait(lambda: again in c.synacks)
        self.assertNotIn(again, c.refusals)
        c.send(at.PSH, again, b"admitted")
        c.wait(lambda: bytes(c.data.get(again, b"")) == b"admitted")

    def test_a_client_that_reads_no_answers_is_held_back(self):
        server, port = self.start_server(level="info")
        c = at.Client(port, "pw secret", timeout=60)
        self.addCleanup(c.close)
        # Authenticated, but nothing of the session is ever read.
        c.sock.sendall(hashlib.sha256(b"pw secret").digest() + b"\x00\x00" + at.frame(at.SETTINGS, 0, b"v=2\n"))
        server.wait_for_line("Anytls inbound accept from")
        before = vm_rss_kib(server.proc.pid)
        # Each SYN beyond the cap is answered by a refusal five times its size, a heartbeat by
        # one as large: these 1.8 million of each would leave 75 MB of answers unread.
        block = b"".join(at.frame(at.SYN, sid) + at.frame(at.HEART_REQ, 0) for sid in range(1, 2 * 74898, 2))
        flood = Flood(c.sock, block, blocks=24)
        flood.wait_held_back()
        grown = vm_rss_kib(server.proc.pid) - before
        self.assertLess(grown, RSS_BOUND_KIB, f"grew {grown} KiB while held back")
        self.assertLess(flood.sent, len(block) * flood.blocks, "the flood was never held back")
        # Another client is served meanwhile.
        c2 = at.Client(port, "pw secret")
        self.addCleanup(c2.close)
        c2.authenticate()
        sid = c2.open("127.0.0.1", self.web_port)
        c2.send(at.PSH, sid, b"GET /a.txt HTTP/1.0\r\n\r\n")
        self.assertTrue(c2.read_until_fin(sid).endswith(b"first file\n"))

    def test_the_inbound_refuses_a_wrong_password_and_a_late_settings(self):
        server, port = self.start_server()
        c = at.Client(port, "not the password")
        self.addCleanup(c.close)
        c.authenticate()
        c.wait(lambda: c.ended)
        self.assertEqual(c.control, [])
        server.wait_for_line("Anytls inbound auth failed from 127.0.0.1:[0-9]+: password mismatch")
        server.wait_for_line("auth failed: password mismatch")
        self.assertFalse(any("not the password" in line for line in server.output()))

        c2 = at.Client(port, "pw secret")
        self.addCleanup(c2.close)
        c2.sock.sendall(hashlib.sha256(b"pw secret").digest() + b"\x00\x00" + at.frame(at.PSH, 1, b"x"))
        c2.reader = None
        threading.Thread(target=c2._read, daemon=True).start()
        c2.wait(lambda: c2.ended)
        self.assertEqual(c2.control, [(at.ALERT, 0, b"expected cmdSettings, got cmd=Psh")])

    def test_client_padding_follows_the_scheme(self):
        cert, key = self.path("c.pem"), self.path("k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=localhost", "-keyout", key, "-out", cert, "-days", "1"],
                       check=True, capture_output=True)
        fake = at.RecordingServer(cert, key)
        self.addCleanup(fake.close)
        client, socks = self.start_client(fake.port)
        c = socket.create_connection(("127.0.0.1", socks), timeout=10)
        self.addCleanup(c.close)
        c.sendall(b"\x05\x01\x00")
        at.recv_exact(c, 2)
        c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", 9))
        at.recv_exact(c, 10)
        # Packet 1 carries Settings, Syn and the target (7 bytes) in a Psh.
        settings_len = 7 + len("v=2\nclient=korvane/0.1.0\npadding-md5=\n") + 32
        carried = 7
        fake.wait_for_stream_bytes(1, carried)
        writes = [100, 1000, 10, 20, 30, 40, 50, 60]  # packets 2 to 9
        for n in writes:
            c.sendall(bytes([0x41]) * n)
            carried += n
            fake.wait_for_stream_bytes(1, carried)
        # The last write's packet is unpadded: every byte is in.
        recs = fake.records
        self.assertEqual(len(recs[0]), 64)
        self.assertEqual(recs[0][32:34], b"\x00\x1e")
        packets = at.split_packets(recs)
        self.assertEqual(len(packets), 1 + len(writes), packets)

        def total(p):
            return sum(p["records"])

        cmds = [cmd for cmd, _, _ in packets[0]["frames"]]
        self.assertEqual(cmds[:3], [at.SETTINGS, at.SYN, at.PSH])
        self.assertTrue(settings_len + 21 <= total(packets[0]) <= 400, packets[0])
        self.assertTrue(400 <= total(packets[1]) <= 500, packets[1])
        self.assertEqual(packets[2]["records"][0], 9)
        self.assertGreaterEqual(len(packets[2]["records"]), 2)
        for p in packets[3:7]:
            self.assertTrue(500 <= total(p) <= 1000, p)
            self.assertEqual([cmd for cmd, _, _ in p["frames"]], [at.PSH, at.WASTE])
        # Packet 8 reaches stop: the frame alone, one record.
        self.assertEqual(packets[7]["records"], [7 + writes[6]])
        self.assertEqual(packets[8]["records"], [7 + writes[7]])
        for p in packets:
            for cmd, sid, data in p["frames"]:
                if cmd == at.WASTE:
                    self.assertEqual(sid, 0)
                    self.assertEqual(data, bytes(len(data)))


if __name__ == "__main__":
    main()
