"""curl through the HTTP, SOCKS5 and mixed inbounds to a local web server, SOCKS5 UDP through
korvane to a UDP echo, and korvane chained through its SOCKS5 outbound to independent servers."""

import os
import socket
import subprocess
import threading

from harness import (E2ETest, free_port, main, proxy_config, read_http_head, sha256_file, socks5_udp_associate,
                     socks5_udp_header, TcpServer, UdpEcho, wait_for_port)

FILE_SIZE = 100 * 1024 * 1024


# http.server takes the whole request target for a file path; a server must also accept the
# absolute form that a proxy passes on (RFC 9112, 3.2.2), so this one strips scheme and authority.
ABSOLUTE_FORM_SERVER = """
import sys, urllib.parse
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
class Handler(SimpleHTTPRequestHandler):
    def translate_path(self, path):
        parts = urllib.parse.urlsplit(path)
        return super().translate_path(parts.path if parts.scheme else path)
    def log_message(self, *args):
        pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), partial(Handler, directory=sys.argv[2])).serve_forever()
"""


class KeepAliveOrigin(TcpServer):
    """An origin that ignores "Connection: close": it answers every request on a connection with
    "Connection: keep-alive" and reads on, as a hostile server would. It notes each request it
    gets (path, Host) and, once all its connections have ended, what it will ever have got."""

    def __init__(self, name):
        self.name = name
        self.requests = []
        self.open = 0
        self.served = 0
        self.changed = threading.Condition()
        super().__init__()

    def handle(self, conn):
        with self.changed:
            self.open += 1
        try:
            data = b""
            for _ in range(100):
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more or len(data) > 65536:
                        return
                    data += more
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                fields = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
                path = lines[0].split(" ")[1]
                with self.changed:
                    self.requests.append((path, fields.get("Host")))
                body = f"from {self.name} {path}".encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(body)
                             + body)
        finally:
            with self.changed:
                self.open -= 1
                self.served += 1
                self.changed.notify_all()

    def settled(self, connections, timeout=10):
        """What the origin got, once `connections` of its connections have ended."""
        with self.changed:
            if not self.changed.wait_for(lambda: self.served >= connections and self.open == 0, timeout):
                raise AssertionError(f"origin {self.name}: {self.served} of {connections} connections ended")
            return list(self.requests)

    def forget(self):
        with self.changed:
            self.requests, self.served = [], 0


def read_response(sock):
    """One response framed by Content-Length: its head's lines and its body."""
    lines, body = read_http_head(sock)
    length = next(int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:"))
    while len(body) < length:
        more = sock.recv(65536)
        if not more:
            raise AssertionError("the connection ended inside a response body")
        body += more
    return lines, body[:length]


class ProxyRoads(E2ETest):
    @classmethod
    def setUpClass(cls):
        cls.www, want = cls.web_root([("big.bin", FILE_SIZE)])
        cls.want = want["big.bin"]

    def setUp(self):
        super().setUp()
        self.web_port = free_port()
        self.peer(["python3", "-c", ABSOLUTE_FORM_SERVER, str(self.web_port), self.www], port=self.web_port)
        self.dns_port = self.dnsmasq("web.test")
        self.echoes = [UdpEcho() for _ in range(3)]
        for e in self.echoes:
            self.addCleanup(e.close)

    def start_korvane(self, inbounds, outbounds=None, final="direct", level="info"):
        dns = {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": self.dns_port,
                                     "outbound": "direct"}},
               "default_server": "local"}
        return self.start_proxy(proxy_config(inbounds, outbounds, final, dns=dns, level=level),
                                ports=[cfg["port"] for cfg in inbounds.values()])

    def curl(self, proxy_args, url, out_name):
        out = self.path(out_name)
        r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "120", *proxy_args, "-o", out, url],
                           capture_output=True, text=True, timeout=150)
        return r, out

    def assert_download(self, proxy_args, host="127.0.0.1"):
        url = f"http://{host}:{self.web_port}/big.bin"
        r, out = self.curl(proxy_args, url, "got.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), self.want)
        os.remove(out)

    def test_curl_through_every_inbound_kind(self):
        http, http_auth, socks, socks_auth, mix = (free_port() for _ in range(5))
        k = self.start_korvane({
            "h": {"type": "http", "address": "127.0.0.1", "port": http},
            "ha": {"type": "http", "address": "127.0.0.1", "port": http_auth, "username": "u", "password": "p:w"},
            "s": {"type": "socks5", "address": "127.0.0.1", "port": socks},
            "sa": {"type": "socks5", "address": "127.0.0.1", "port": socks_auth, "username": "u", "password": "pw"},
            "m": {"type": "mix", "address": "127.0.0.1", "port": mix, "username": "u", "password": "pw"},
        })
        roads = {
            "http plain": ["-x", f"http://127.0.0.1:{http}"],
            "http tunnel": ["-p", "-x", f"http://127.0.0.1:{http}"],
            "http auth": ["-x", f"http://u:p%3Aw@127.0.0.1:{http_auth}"],
            "socks5": ["-x", f"socks5://127.0.0.1:{socks}"],
            "socks5h by name": ["-x", f"socks5h://127.0.0.1:{socks}"],
            "socks5 auth": ["-x", f"socks5://u:pw@127.0.0.1:{socks_auth}"],
            "mix socks5": ["-x", f"socks5://u:pw@127.0.0.1:{mix}"],
            "mix http": ["-x", f"http://u:pw@127.0.0.1:{mix}"],
        }
        for name, args in roads.items():
            with self.subTest(road=name):
                # socks5h leaves the name to korvane, which asks dnsmasq for it.
                self.assert_download(args, host="web.test" if "by name" in name else "127.0.0.1")

        # Wrong or missing credentials never reach the server.
        mark = k.mark()
        r, _ = self.curl(["-x", f"http://u:bad@127.0.0.1:{http_auth}"],
                         f"http://127.0.0.1:{self.web_port}/big.bin", "no.bin")
        self.assertIn("407", r.stderr)
        r, _ = self.curl(["-x", f"socks5://u:bad@127.0.0.1:{socks_auth}"],
                         f"http://127.0.0.1:{self.web_port}/big.bin", "no.bin")
        self.assertNotEqual(r.returncode, 0)
        k.wait_for_line("Authentication failed", after=mark)

        # The mixed inbound asks for its login on both branches: a wrong or a missing one is refused.
        mark = k.mark()
        refused = {
            "mix http wrong": (["-x", f"http://u:bad@127.0.0.1:{mix}"], "407"),
            "mix http missing": (["-x", f"http://127.0.0.1:{mix}"], "407"),
            "mix http tunnel wrong": (["-p", "-w", "%{http_connect}", "-x", f"http://u:bad@127.0.0.1:{mix}"], "407"),
            "mix socks5 wrong": (["-x", f"socks5://u:bad@127.0.0.1:{mix}"], "User was rejected by the SOCKS5 server (1 1)"),
            "mix socks5 missing": (["-x", f"socks5://127.0.0.1:{mix}"], "No authentication method was acceptable"),
        }
        for name, (args, says) in refused.items():
            with self.subTest(refused=name):
                r, out = self.curl(args, f"http://127.0.0.1:{self.web_port}/big.bin", "no.bin")
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(says.lower(), (r.stdout + r.stderr).lower())
                self.assertFalse(os.path.exists(out) and os.path.getsize(out) > 0, "data came through a refused login")
        k.wait_for_line(r"Mix handler error: Mix \(HTTP\) error", after=mark)
        k.wait_for_line(r"Mix handler error: Mix \(SOCKS5\) error", after=mark)
        k.wait_for_line(r"No acceptable methods \(auth required\)", after=mark)
        self.assertFalse(any("bad" in line for line in k.output()), "a credential reached the log")

    def test_plain_requests_on_one_connection_reach_only_their_own_origin(self):
        """A client that reuses its proxy connection for another site, by keep-alive (curl with two
        URLs, or a client that sends its next request once it has read the first answer) or by
        pipelining, has each request reach only the origin it names, whose answer tells it to close,
        even where the first origin keeps the connection open."""
        a, b = KeepAliveOrigin("a"), KeepAliveOrigin("b")
        for origin in (a, b):
            self.addCleanup(origin.close)
        http, mix = free_port(), free_port()
        self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": http},
                            "m": {"type": "mix", "address": "127.0.0.1", "port": mix}})
        url_a, url_b = f"http://127.0.0.1:{a.port}/one", f"http://127.0.0.1:{b.port}/two"
        for name, proxy in (("http", http), ("mix", mix)):
            with self.subTest(inbound=name, client="keep-alive"):
                out_a, out_b = self.path(f"a-{name}"), self.path(f"b-{name}")
                r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "30", "-x", f"http://127.0.0.1:{proxy}",
                                    url_a, "-o", out_a, url_b, "-o", out_b], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(a.settled(1), [("/one", f"127.0.0.1:{a.port}")])
                self.assertEqual(b.settled(1), [("/two", f"127.0.0.1:{b.port}")])
                with open(out_a) as f_a, open(out_b) as f_b:
                    self.assertEqual((f_a.read(), f_b.read()), ("from a /one", "from b /two"))
                a.forget()
                b.forget()

            with self.subTest(inbound=name, client="pipelined"):
                first = f"GET {url_a} HTTP/1.1\r\nHost: 127.0.0.1:{a.port}\r\n\r\n".encode()
                second = f"GET {url_b} HTTP/1.1\r\nHost: 127.0.0.1:{b.port}\r\nCookie: for-b\r\n\r\n".encode()
                with socket.create_connection(("127.0.0.1", proxy), timeout=10) as s:
                    s.sendall(first + second)
                    lines, body = read_response(s)
                # The first origin has seen all it will once its connection has ended.
                self.assertEqual(a.settled(1), [("/one", f"127.0.0.1:{a.port}")])
                self.assertEqual(body, b"from a /one")
                self.assertIn("Connection: close", lines)
                self.assertIn("Proxy-Connection: close", lines)
                self.assertNotIn("Connection: keep-alive", lines)
                # Told to close, the client sends its unanswered request again on a new connection.
                with socket.create_connection(("127.0.0.1", proxy), timeout=10) as s:
                    s.sendall(second)
                    _, body = read_response(s)
                self.assertEqual(body, b"from b /two")
                self.assertEqual(b.settled(1), [("/two", f"127.0.0.1:{b.port}")])
                a.forget()
                b.forget()

            with self.subTest(inbound=name, client="keep-alive, the next request after the answer"):
                # A client that keeps its connection for the next site once it has read the first
                # answer, heedless of the close, then ends its side: the second request reaches no
                # origin, and no answer comes back for it.
                with socket.create_connection(("127.0.0.1", proxy), timeout=10) as s:
                    s.sendall(first)
                    _, body = read_response(s)
                    self.assertEqual(body, b"from a /one")
                    s.sendall(second)
                    s.shutdown(socket.SHUT_WR)
                    rest = b""
                    for _ in range(100):
                        more = s.recv(65536)
                        if not more:
                            break
                        rest += more
                self.assertEqual(rest, b"")
                self.assertEqual(a.settled(1), [("/one", f"127.0.0.1:{a.port}")])
                self.assertEqual(b.settled(0), [])
                a.forget()
                b.forget()

    def test_a_plain_upload_reaches_its_origin_whole(self):
        """The request's body goes on to its end, however it arrives: the origin hashes what it got."""
        origin = self.hashing_web_server(self.www)
        http, mix = free_port(), free_port()
        self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": http},
                            "m": {"type": "mix", "address": "127.0.0.1", "port": mix}})
        for name, proxy in (("http", http), ("mix", mix)):
            with self.subTest(inbound=name):
                r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "120", "-x", f"http://127.0.0.1:{proxy}",
                                    "-T", os.path.join(self.www, "big.bin"), f"http://127.0.0.1:{origin}/up"],
                                   capture_output=True, text=True, timeout=150)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, self.want)

    def test_control_characters_of_a_client_reach_the_log_escaped_on_one_line(self):
        socks, http = free_port(), free_port()
        k = self.start_korvane({"s": {"type": "socks5", "address": "127.0.0.1", "port": socks},
                                "h": {"type": "http", "address": "127.0.0.1", "port": http}}, level="debug")
        forged = "ERROR src/forged.cpp:1: forged"
        socks_name = f"a\n{forged}\x1b[2J\x1b]0;t\x07.test"
        with socket.create_connection(("127.0.0.1", socks), timeout=10) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(s.recv(2), b"\x05\x00")
            name = socks_name.encode()
            s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + b"\x00\x50")
            s.recv(64)
        # A request target holds no C0 code; C1 ones (CSI to a terminal) it may, encoded or raw.
        with socket.create_connection(("127.0.0.1", http), timeout=10) as s:
            s.sendall(b"CONNECT b\xc2\x9b2J\x9b31m.test:80 HTTP/1.1\r\n\r\n")
            s.recv(4096)
        k.wait_for_line(r"a\\nERROR src/forged\.cpp:1: forged\\x1b\[2J\\x1b\]0;t\\x07\.test")
        k.wait_for_line(r"b\\u\{9b\}2J\\x9b31m\.test")
        out = k.output()
        self.assertFalse([l for l in out if l.startswith(forged) or any(c in l for c in "\x1b\x07\x9b\ufffd")],
                         "\n".join(out))

    def test_plain_requests_reach_a_server_of_origin_form_only(self):
        """python3's http.server takes the request target for a file path, as an origin server may:
        a plain request passed on in absolute form gets 404 from it."""
        with open(os.path.join(self.www, "small.txt"), "w") as f:
            f.write("origin form\n")
        origin = free_port()
        server = self.peer(["/usr/bin/python3", "-m", "http.server", str(origin), "--bind", "127.0.0.1",
                            "--directory", self.www], port=origin)
        http, mix = free_port(), free_port()
        self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": http},
                            "m": {"type": "mix", "address": "127.0.0.1", "port": mix}})
        for name, proxy in (("http", http), ("mix", mix)):
            with self.subTest(inbound=name):
                r, out = self.curl(["-x", f"http://127.0.0.1:{proxy}"],
                                   f"http://127.0.0.1:{origin}/small.txt?from={name}", f"small-{name}.txt")
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out) as f:
                    self.assertEqual(f.read(), "origin form\n")
                server.wait_for_line(rf'"GET /small\.txt\?from={name} HTTP/1\.1" 200')

    def test_socks5_udp_flows_reach_an_echo(self):
        socks = free_port()
        self.start_korvane({"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}})
        self.udp_round_trip(socks)

    def udp_round_trip(self, port):
        """Two associations at once, each one client socket sending to three echoes: six flows."""
        associations = []
        for _ in range(2):
            control, relay = socks5_udp_associate(port)
            self.addCleanup(control.close)
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", 0))
            u.settimeout(5)
            self.addCleanup(u.close)
            associations.append((u, relay))
        for a, (u, relay) in enumerate(associations):
            for e in self.echoes:
                u.sendto(socks5_udp_header(e.port) + f"assoc {a} to {e.port}".encode(), relay)
        for a, (u, relay) in enumerate(associations):
            got = set()
            for _ in self.echoes:
                data, _ = u.recvfrom(65535)
                got.add(data)
            want = {socks5_udp_header(e.port) + f"assoc {a} to {e.port}".encode() for e in self.echoes}
            self.assertEqual(got, want)
        # A datagram far above 2 KiB comes back whole.
        u, relay = associations[0]
        head = socks5_udp_header(self.echoes[0].port)
        big = os.urandom(60000)
        u.sendto(head + big, relay)
        data, _ = u.recvfrom(65535)
        self.assertEqual(data, head + big)

    def test_chained_through_microsocks(self):
        up = free_port()
        self.peer(["microsocks", "-i", "127.0.0.1", "-p", str(up), "-u", "cu", "-P", "cp"], port=up)
        socks = free_port()
        self.start_korvane({"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}},
                           {"up": {"type": "socks5", "address": "127.0.0.1", "port": up,
                                   "username": "cu", "password": "cp"}}, final="up")
        self.assert_download(["-x", f"socks5://127.0.0.1:{socks}"])

    def dante(self, socksmethod, user=None):
        """Starts danted on loopback; gives it and its port. With `user` (name, password) it runs in
        a mount namespace of its own, where a passwd and shadow made here cover the machine's:
        dante checks passwords against the account database, and the host's stays untouched."""
        up = free_port()
        conf = self.path(f"danted-{socksmethod}.conf")
        with open(conf, "w") as f:
            f.write(f"""logoutput: stderr
internal: 127.0.0.1 port = {up}
external: 127.0.0.1
clientmethod: none
socksmethod: {socksmethod}
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }}
""")
        argv = ["danted", "-f", conf, "-p", self.path(f"danted-{socksmethod}.pid")]
        if user is not None:
            # danted drops to its unprivileged user, so root and nobody must exist in the view too.
            name, password = user
            hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True,
                                    text=True, check=True, timeout=10).stdout.strip()
            passwd = ["root:x:0:0:root:/root:/bin/sh", "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin",
                      f"{name}:x:20000:20000::/nonexistent:/usr/sbin/nologin"]
            shadow = ["root:*:19000:0:99999:7:::", "nobody:*:19000:0:99999:7:::", f"{name}:{hashed}:19000:0:99999:7:::"]
            for file, lines in (("passwd", passwd), ("shadow", shadow)):
                with open(self.path(file), "w") as f:
                    f.write("\n".join(lines) + "\n")
            os.chmod(self.path("shadow"), 0o600)
            binds = 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/shadow && shift 2 && exec "$@"'
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", binds, "sh",
                    self.path("passwd"), self.path("shadow"), *argv]
        p = self.start(argv)
        try:
            wait_for_port(up)
        except TimeoutError:
            raise AssertionError("danted did not start: " + "\n".join(p.output())) from None
        return p, up

    def test_chained_through_dante_tcp_and_udp(self):
        accounts = {"none": ({}, None),
                    "username": ({"username": "du", "password": "dante-Pw-81"}, ("du", "dante-Pw-81"))}
        for method, (creds, user) in accounts.items():
            with self.subTest(socksmethod=method):
                d, up = self.dante(method, user)
                socks = free_port()
                k = self.start_korvane({"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}},
                                       {"up": {"type": "socks5", "address": "127.0.0.1", "port": up, **creds}},
                                       final="up")
                self.assert_download(["-x", f"socks5://127.0.0.1:{socks}"])
                self.udp_round_trip(socks)
                k.stop()
                d.stop()

    def test_dante_refuses_a_wrong_password(self):
        _, up = self.dante("username", ("du", "dante-Pw-81"))
        socks = free_port()
        k = self.start_korvane({"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}},
                               {"up": {"type": "socks5", "address": "127.0.0.1", "port": up,
                                       "username": "du", "password": "wrong-Pw-93"}}, final="up", level="trace")
        r, out = self.curl(["-x", f"socks5://127.0.0.1:{socks}"], f"http://127.0.0.1:{self.web_port}/big.bin", "no.bin")
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(out) and os.path.getsize(out) > 0, "data came through a refused login")
        k.wait_for_line("SOCKS5 authentication failed")
        self.assertFalse(any("Pw-" in line for line in k.output()), "a password reached the log")


if __name__ == "__main__":
    main()
