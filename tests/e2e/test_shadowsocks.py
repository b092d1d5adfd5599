"""korvane's Shadowsocks outbound against Debian's shadowsocks-libev (ss-server on loopback, one
per method): curl downloads and uploads checked by hash through the mixed inbound, UDP echo
through SOCKS5 UDP; the 2022 methods against the test's own 2022 server (tests/e2e/ss2022_peer.py),
TCP and UDP; a target that speaks first gets its greeting through; rc4-md5 without OpenSSL's legacy
provider fails alone, with a clear error."""

import base64
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

from harness import (E2ETest, free_port, free_udp_and_tcp_port, main, proxy_config, sha256_file, socks5_connect,
                     socks5_udp_associate, socks5_udp_header, TcpServer, UdpEcho)

BIG = 100 * 1024 * 1024
SMALL = 4 * 1024 * 1024
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ss2022_peer.py")


class Greeter(TcpServer):
    """A target that speaks first, as SMTP and SSH servers do: a banner on accept, then one
    answer to the client's first line. Runs in a thread of this test."""

    BANNER = b"220 greeter ready\r\n"

    def __init__(self):
        super().__init__(backlog=16, threaded=False)

    def handle(self, conn):
        conn.settimeout(10)
        conn.sendall(self.BANNER)
        conn.sendall(b"250 " + recv_line(conn))


def recv_line(sock, limit=1024):
    """Bytes up to and with the first newline; less only when the peer ends first."""
    got = b""
    while not got.endswith(b"\n") and len(got) < limit:
        part = sock.recv(1)
        if not part:
            break
        got += part
    return got


class Shadowsocks(E2ETest):
    @classmethod
    def setUpClass(cls):
        cls.www, cls.want = cls.web_root([("big.bin", BIG), ("small.bin", SMALL)])

    def setUp(self):
        super().setUp()
        self.web_port = self.hashing_web_server(self.www)
        self.echo = UdpEcho()
        self.addCleanup(self.echo.close)

    def ss_server(self, method, password, timeout=60):
        port = free_udp_and_tcp_port()
        self.peer(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method, "-u",
                   "-t", str(timeout)], port=port)
        return port

    def ss2022_server(self, method, key, *options):
        port = free_udp_and_tcp_port()
        p = self.start([sys.executable, PEER, method, key, str(port), *options])
        p.wait_for_line("^ready$", timeout=20)
        return port, p

    def start_korvane(self, servers, env=None):
        """One mixed inbound per Shadowsocks outbound, routed to it by inbound tag."""
        inbounds, rules, ports = {}, [], {}
        for tag in servers:
            ports[tag] = free_port()
            inbounds[f"in-{tag}"] = {"type": "mix", "address": "127.0.0.1", "port": ports[tag]}
            rules.append({"inbounds": [f"in-{tag}"], "outbound": tag})
        outbounds = {tag: {"type": "shadowsocks", "address": "127.0.0.1", "port": port, "password": password,
                           "udp_mod": method}
                     for tag, (method, password, port) in servers.items()}
        k = self.start_proxy(proxy_config(inbounds, outbounds, rules=rules), ports=ports.values(), env=env, timeout=30)
        return k, ports

    def curl(self, port, *args):
        return subprocess.run(["curl", "-sS", "--fail", "--max-time", "90", "--socks5-hostname",
                               f"127.0.0.1:{port}", *args], capture_output=True, text=True, timeout=120)

    def check_down_up(self, port, name):
        out = self.path("got.bin")
        r = self.curl(port, "-o", out, f"http://127.0.0.1:{self.web_port}/{name}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), self.want[name])
        os.remove(out)
        r = self.curl(port, "--data-binary", "@" + os.path.join(self.www, name), "-H",
                      "Content-Type: application/octet-stream", f"http://127.0.0.1:{self.web_port}/up")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.want[name])

    def check_udp_echo(self, port, count=2):
        control, relay = socks5_udp_associate(port)
        with control, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(5)
            head = socks5_udp_header(self.echo.port)
            for i in range(count):
                payload = f"datagram {i} ".encode() * 50
                u.sendto(head + payload, relay)
                data, _ = u.recvfrom(65535)
                self.assertEqual(data, head + payload)

    def test_classic_methods_against_ss_server(self):
        servers = {}
        for method, size in (("aes-128-gcm", "big.bin"), ("chacha20-ietf-poly1305", "big.bin"),
                             ("aes-256-gcm", "small.bin"), ("rc4-md5", "small.bin")):
            password = f"pw-{method}"
            servers[method] = (method, password, self.ss_server(method, password))
        k, ports = self.start_korvane(servers)
        self.assertTrue(any("rc4-md5, a weak cipher" in line for line in k.output()), k.output())
        for method, size in (("aes-128-gcm", "big.bin"), ("chacha20-ietf-poly1305", "big.bin"),
                             ("aes-256-gcm", "small.bin"), ("rc4-md5", "small.bin")):
            with self.subTest(method=method):
                self.check_down_up(ports[method], size)
                self.check_udp_echo(ports[method])

    def test_a_wrong_password_or_cipher_is_named_as_what_to_check(self):
        # ss-server answers a request it cannot decrypt with nothing, and closes once the client
        # gives up (here curl after a few seconds).
        port = self.ss_server("aes-256-gcm", "pw-right", timeout=3)
        k, ports = self.start_korvane({"wrong-pw": ("aes-256-gcm", "pw-wrong", port),
                                       "wrong-cipher": ("aes-128-gcm", "pw-right", port)})
        for tag in ("wrong-pw", "wrong-cipher"):
            with self.subTest(tag=tag):
                mark = k.mark()
                r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "4", "--socks5-hostname",
                                    f"127.0.0.1:{ports[tag]}", "-o", os.devnull,
                                    f"http://127.0.0.1:{self.web_port}/small.bin"], capture_output=True, timeout=30)
                self.assertNotEqual(r.returncode, 0)
                k.wait_for_line(rf"outbound '{tag}': the server closed the connection before answering: check the "
                                r"password and the cipher \(udp_mod\) and the server's settings", timeout=30, after=mark)

    def test_2022_methods_against_own_server(self):
        servers, peers = {}, {}
        for method, key_len in (("2022-blake3-aes-128-gcm", 16), ("2022-blake3-aes-256-gcm", 32),
                                ("2022-blake3-chacha20-ietf-poly1305", 32)):
            key = base64.b64encode(os.urandom(key_len)).decode()
            port, peers[method] = self.ss2022_server(method, key)
            servers[method] = (method, key, port)
        # A key of the wrong length fails its connections, and only those.
        servers["short-key"] = ("2022-blake3-aes-256-gcm", base64.b64encode(os.urandom(16)).decode(), port)
        k, ports = self.start_korvane(servers)
        for method in peers:
            with self.subTest(method=method):
                self.check_down_up(ports[method], "small.bin")
                self.check_udp_echo(ports[method], count=2)
                # One session id for both datagrams, packet ids 0 and 1.
                lines = [peers[method].wait_for_line(f"packet={i}$") for i in (0, 1)]
                self.assertEqual(lines[0].split()[1], lines[1].split()[1], lines)
        mark = k.mark()
        r = self.curl(ports["short-key"], f"http://127.0.0.1:{self.web_port}/small.bin", "-o", os.devnull)
        self.assertNotEqual(r.returncode, 0)
        k.wait_for_line("Failed to connect: ss config", after=mark)
        k.wait_for_line("2022-blake3-aes-256-gcm needs a key of 32 bytes, the password holds 16", after=mark)

    def test_2022_udp_replies_sent_twice_arrive_once(self):
        """The server repeats every reply datagram at once: each reaches the client once, in order."""
        key = base64.b64encode(os.urandom(32)).decode()
        servers = {}
        for method in ("2022-blake3-aes-256-gcm", "2022-blake3-chacha20-ietf-poly1305"):
            port, _ = self.ss2022_server(method, key, "replay")
            servers[method] = (method, key, port)
        k, ports = self.start_korvane(servers)
        for method in servers:
            with self.subTest(method=method):
                control, relay = socks5_udp_associate(ports[method])
                with control, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.settimeout(5)
                    head = socks5_udp_header(self.echo.port)
                    got = []
                    for i in range(20):
                        u.sendto(head + f"datagram {i}".encode(), relay)
                        # The copy of datagram i comes before the answer to i + 1: a copy let
                        # through would be read here in its place.
                        data, _ = u.recvfrom(65535)
                        got.append(data[len(head):].decode())
                    self.assertEqual(got, [f"datagram {i}" for i in range(20)])

    def test_a_target_that_speaks_first(self):
        """The client writes nothing until the target's banner arrives: the banner must come
        through all the same, and the client's answer after it."""
        greeter = Greeter()
        self.addCleanup(greeter.close)
        key = base64.b64encode(os.urandom(16)).decode()
        port2022, _ = self.ss2022_server("2022-blake3-aes-128-gcm", key)
        servers = {"aes-128-gcm": ("aes-128-gcm", "pw-greet", self.ss_server("aes-128-gcm", "pw-greet")),
                   "2022-blake3-aes-128-gcm": ("2022-blake3-aes-128-gcm", key, port2022)}
        k, ports = self.start_korvane(servers)
        for method in servers:
            with self.subTest(method=method):
                for _ in range(3):
                    with socks5_connect(ports[method], greeter.port) as c:
                        self.assertEqual(recv_line(c), Greeter.BANNER)
                        c.sendall(b"HELO korvane\r\n")
                        self.assertEqual(recv_line(c), b"250 HELO korvane\r\n")

    def test_rc4_without_legacy_provider_fails_alone(self):
        servers = {m: (m, "pw", self.ss_server(m, "pw")) for m in ("rc4-md5", "aes-128-gcm")}
        empty = tempfile.mkdtemp(prefix="korvane-no-modules-")
        self.addCleanup(shutil.rmtree, empty, True)
        k, ports = self.start_korvane(servers, env={"OPENSSL_MODULES": empty})
        k.wait_for_line("shadowsocks outbound 'rc4-md5' can not connect: rc4-md5 needs OpenSSL's legacy provider")
        mark = k.mark()
        r = self.curl(ports["rc4-md5"], f"http://127.0.0.1:{self.web_port}/small.bin", "-o", os.devnull)
        self.assertNotEqual(r.returncode, 0)
        # The connect error's cause is a cause of the routing error: the report shows it on a
        # line of its own, with no escaped line break inside a message.
        k.wait_for_line(r"Failed to connect: ss config, cost ", after=mark)
        k.wait_for_line(r"rc4-md5 needs OpenSSL's legacy provider, which could not be loaded", after=mark)
        self.assertFalse([line for line in k.output("out", after=mark) if "\\n" in line], k.output("out", after=mark))
        self.check_down_up(ports["aes-128-gcm"], "small.bin")


if __name__ == "__main__":
    main()
