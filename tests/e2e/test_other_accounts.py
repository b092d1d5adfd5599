"""What another local account can do to the owner's korvane, tried as the account nobody: use a
logged-in user's SOCKS5 UDP association, hold the API's and the manager's connections with slow
heads, and guess passwords over many parallel connections."""

import socket
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import E2ETest, free_port, main, proxy_config, socks5_udp_header, vm_rss_kib, wait_for_port

AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

# Sends one well-formed SOCKS5 UDP datagram to the relay from a socket of its own after saying its
# port, and on a line of standard input says how many datagrams reached it meanwhile.
# Arguments: relay port, destination port.
STRAY_SENDER = r"""
import socket, struct, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", 0))
print(u.getsockname()[1], flush=True)
relay, dest = int(sys.argv[1]), int(sys.argv[2])
u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", dest) + b"stray", ("127.0.0.1", relay))
sys.stdin.readline()
u.setblocking(False)
got = 0
while True:
    try:
        u.recv(65535)
        got += 1
    except BlockingIOError:
        break
print(got, flush=True)
"""

# Keeps `count` connections to a server, each sending one header line of its request every
# `pause` seconds and never the end of the head, reopening each as it is closed, for `seconds`.
# Prints "open" once all are open. Arguments: port, count, pause, seconds.
SLOW_HEADS = r"""
import selectors, socket, sys, time
port, count, pause, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
sel = selectors.DefaultSelector()
def open_one():
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_READ, [time.monotonic(), 0])
for _ in range(count):
    open_one()
print("open", flush=True)
end = time.monotonic() + seconds
reopened = 0
while time.monotonic() < end:
    for key, _ in sel.select(timeout=0.05):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_one()
            reopened += 1
    now = time.monotonic()
    for key in list(sel.get_map().values()):
        due, lines = key.data
        if now >= due:
            line = b"GET /mode HTTP/1.1\r\n" if lines == 0 else b"X-Slow-%d: x\r\n" % lines
            try:
                key.fileobj.send(line)
            except OSError:
                pass
            key.data[0], key.data[1] = now + pause, lines + 1
print("reopened", reopened, flush=True)
"""

# Guesses a password over `parallel` connections at once for `seconds`, each connection one
# wrong guess; prints how many guesses were answered, then how many of those the HTTP APIs
# refused unchecked (429: too many of the peer's waiting). Arguments: kind (http, socks5 or the path
# of an HTTP API), port, parallel, seconds.
GUESSER = r"""
import socket, sys, threading, time, base64
kind, port, parallel, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + seconds
answered = [0]
refused = [0]
lock = threading.Lock()
def guess(n):
    c = socket.create_connection(("127.0.0.1", port), timeout=max(0.1, end - time.monotonic()))
    try:
        if kind == "http":
            cred = base64.b64encode(b"u:guess%d" % n)
            c.sendall(b"CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nProxy-Authorization: Basic " + cred + b"\r\n\r\n")
            return c.recv(4096).startswith(b"HTTP/1.1 407")
        if kind == "socks5":
            c.sendall(b"\x05\x01\x02")
            if c.recv(2) != b"\x05\x02":
                return False
            p = b"guess%d" % n
            c.sendall(b"\x01\x01u" + bytes([len(p)]) + p)
            return c.recv(2) == b"\x01\x01"
        c.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: guess%d\r\n\r\n" % (kind.encode(), n))
        head = c.recv(4096)
        if head.startswith(b"HTTP/1.1 429"):
            with lock:
                refused[0] += 1
        return head.startswith((b"HTTP/1.1 401", b"HTTP/1.1 429"))
    finally:
        c.close()
def run():
    n = 0
    while time.monotonic() < end:
        n += 1
        try:
            ok = guess(n)
        except OSError:
            continue
        if ok and time.monotonic() < end:
            with lock:
                answered[0] += 1
threads = [threading.Thread(target=run) for _ in range(parallel)]
for t in threads:
    t.start()
print("started", flush=True)
for t in threads:
    t.join()
print(answered[0], refused[0], flush=True)
"""


def nobody(script, *args):
    return subprocess.Popen([*AS_NOBODY, sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        assert part, "connection closed"
        data += part
    return data


def udp_associate(port, source=("0.0.0.0", 0), user=b"u", password=b"p"):
    """A logged-in SOCKS5 control connection with UDP ASSOCIATE naming `source`; gives (control,
    relay address)."""
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"\x05\x01\x02")
    assert recv_exact(c, 2) == b"\x05\x02"
    c.sendall(b"\x01" + bytes([len(user)]) + user + bytes([len(password)]) + password)
    assert recv_exact(c, 2) == b"\x01\x00"
    c.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(source[0]) + struct.pack("!H", source[1]))
    reply = recv_exact(c, 10)
    assert reply[:4] == b"\x05\x00\x00\x01", reply
    (relay,) = struct.unpack("!H", reply[8:10])
    return c, ("127.0.0.1", relay)


def http_status(port, path, auth, timeout=5):
    """Status of GET `path` on 127.0.0.1:port with `auth` as the Authorization header, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: {auth}\r\n\r\n"
                      .encode())
            head = c.recv(4096)
    except OSError:
        return None
    if not head.startswith(b"HTTP/1.1 "):
        return None
    return int(head.split()[1])


class Answer(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class OtherAccounts(E2ETest):
    def start_core(self, inbounds=None, api_password=None, level="info"):
        config = proxy_config(inbounds or {}, level=level)
        ports = [cfg["port"] for cfg in (inbounds or {}).values()]
        if api_password is not None:
            self.api_port = free_port()
            config["observe"] = {"enabled": True}
            config["api"] = {"address": "127.0.0.1", "port": self.api_port, "password": api_password}
            ports.append(self.api_port)
        return self.start_proxy(config, ports=ports)

    def start_manager(self, password):
        self.manage_port = free_port()
        p = self.korvane("--manage", "--host", "127.0.0.1", "--port", str(self.manage_port), "--work-dir",
                         self.path("work"), "--core-path", "/nonexistent/core", "--password", password,
                         env={"NO_COLOR": "1"})
        p.wait_for_line(r"Manage server listening on ")
        wait_for_port(self.manage_port)
        return p

    # --- the SOCKS5 UDP association ---

    def test_another_account_neither_uses_nor_answers_a_udp_association(self):
        socks, mix = free_port(), free_port()
        k = self.start_core({
            "s": {"type": "socks5", "address": "127.0.0.1", "port": socks, "username": "u", "password": "p"},
            "m": {"type": "mix", "address": "127.0.0.1", "port": mix, "username": "u", "password": "p"},
        }, level="debug")
        # A server of the test's own that answers only when told, so that replies can be held
        # until the stray datagram has been judged.
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 0))
        server.settimeout(5)
        self.addCleanup(server.close)
        dest = server.getsockname()[1]
        for kind, port in (("socks5", socks), ("mix", mix)):
            for named in (False, True):
                with self.subTest(kind=kind, named=named):
                    self.one_association(k, port, server, dest, named)

    def one_association(self, k, port, server, dest, named):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        u.settimeout(5)
        self.addCleanup(u.close)
        source = u.getsockname() if named else ("0.0.0.0", 0)
        control, relay = udp_associate(port, source)
        self.addCleanup(control.close)
        head = socks5_udp_header(dest)
        if not named:
            # The first datagram binds the association to its source.
            u.sendto(head + b"first", relay)
            data, client_side = server.recvfrom(65535)
            self.assertEqual(data, b"first")
            server.sendto(b"reply first", client_side)
            self.assertEqual(u.recvfrom(65535)[0], head + b"reply first")
        mark = k.mark()
        stray = nobody(STRAY_SENDER, relay[1], dest)
        self.addCleanup(stray.kill)
        stray_port = int(stray.stdout.readline())
        k.wait_for_line(rf"UDP datagram from 127\.0\.0\.1:{stray_port} dropped: the association belongs to "
                        rf"127\.0\.0\.1:{u.getsockname()[1]}", after=mark)
        # The client's requests, answered only now that the stray was judged: every reply is its own.
        for i in range(3):
            u.sendto(head + b"ask %d" % i, relay)
        asked = []
        for _ in range(3):
            data, client_side = server.recvfrom(65535)
            asked.append(data)
        self.assertEqual(sorted(asked), [b"ask 0", b"ask 1", b"ask 2"])
        for data in asked:
            server.sendto(b"answer to " + data, client_side)
        got = sorted(u.recvfrom(65535)[0] for _ in range(3))
        self.assertEqual(got, sorted(head + b"answer to " + d for d in asked))
        # Nothing of the stray reached the server, and nothing came back to the stray.
        server.setblocking(False)
        try:
            self.assertRaises(BlockingIOError, server.recvfrom, 65535)
        finally:
            server.settimeout(5)
        out, _ = stray.communicate("check\n", timeout=10)
        self.assertEqual(out.split(), ["0"])
        control.close()

    # --- connections held by slow heads ---

    def test_slow_heads_of_another_account_never_keep_the_owner_out(self):
        k = self.start_core(api_password="pw")
        manager = self.start_manager("mpw")
        for name, port, path, auth, process in (
                ("core API", self.api_port, "/mode", "pw", k),
                ("manage server", self.manage_port, "/api/core/status", "Bearer mpw", manager)):
            with self.subTest(name):
                self.owner_served_through_slow_heads(port, path, auth, process)

    def owner_served_through_slow_heads(self, port, path, auth, process):
        # More slow connections than the server keeps, a line every second: each would hold its
        # place for the whole head deadline, and the cap is reached at once.
        slow = nobody(SLOW_HEADS, port, 400, 1.0, 12)
        self.addCleanup(slow.kill)
        self.assertEqual(slow.stdout.readline().strip(), "open")
        rss_before = vm_rss_kib(process.proc.pid)
        late = []
        # One authorised request every 200 ms for 10 s, each answered within a second.
        for i in range(50):
            started = time.monotonic()
            status = http_status(port, path, auth, timeout=1)
            took = time.monotonic() - started
            if status != 200 or took > 1:
                late.append((i, status, round(took, 3)))
            time.sleep(max(0, 0.2 - took))
        self.assertEqual(late, [])
        out, _ = slow.communicate(timeout=30)
        # The slow client did hold the connections all along: it was closed and came back.
        self.assertRegex(out, r"reopened [1-9]\d*")
        self.assertLess(vm_rss_kib(process.proc.pid) - rss_before, 20 * 1024)

    # --- guessing passwords ---

    def test_guesses_over_parallel_connections_are_slowed_and_the_owner_still_gets_in(self):
        http, socks = free_port(), free_port()
        self.start_core({
            "h": {"type": "http", "address": "127.0.0.1", "port": http, "username": "u", "password": "p"},
            "s": {"type": "socks5", "address": "127.0.0.1", "port": socks, "username": "u", "password": "p"},
        }, api_password="pw")
        self.start_manager("mpw")
        manager_port = self.manage_port
        web = ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.addCleanup(web.server_close)
        self.addCleanup(web.shutdown)
        web_port = web.server_address[1]

        def owner_http():
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                "-x", f"http://u:p@127.0.0.1:{http}", f"http://127.0.0.1:{web_port}/"],
                               capture_output=True, text=True, timeout=10)
            return r.stdout.strip() == "200"

        def owner_socks():
            c = socket.create_connection(("127.0.0.1", socks), timeout=5)
            with c:
                c.sendall(b"\x05\x01\x02")
                if recv_exact(c, 2) != b"\x05\x02":
                    return False
                c.sendall(b"\x01\x01u\x01p")
                return recv_exact(c, 2) == b"\x01\x00"

        cases = (
            ("http", http, owner_http),
            ("socks5", socks, owner_socks),
            ("/mode", self.api_port, lambda: http_status(self.api_port, "/mode", "pw") == 200),
            ("/api/core/status", manager_port,
             lambda: http_status(manager_port, "/api/core/status", "mpw") == 200),
        )
        seconds = 6
        for kind, port, owner in cases:
            with self.subTest(kind):
                guesser = nobody(GUESSER, kind, port, 24, seconds)
                self.addCleanup(guesser.kill)
                self.assertEqual(guesser.stdout.readline().strip(), "started")
                # The owner's right password is answered within the cap all along.
                slow = []
                for i in range(8):
                    started = time.monotonic()
                    ok = owner()
                    took = time.monotonic() - started
                    # The cap, two seconds, at the very most.
                    if not ok or took > 2:
                        slow.append((i, ok, round(took, 3)))
                    time.sleep(0.5)
                self.assertEqual(slow, [])
                out, _ = guesser.communicate(timeout=seconds + 30)
                answered = int(out.split()[-2])
                # Unslowed, each of these logins took thousands of guesses a second. A thousand
                # guesses a minute would be 100 in these seconds.
                self.assertLess(answered, 60, kind)


if __name__ == "__main__":
    main()
