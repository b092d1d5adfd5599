"""Shared end-to-end harness: runs build/korvane on a generated configuration beside real
peer programs on loopback, and stops everything whatever the outcome."""

import fcntl
import hashlib
import json
import math
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KORVANE_BIN = os.environ.get(
    "KORVANE_BIN",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "korvane"))


def _ephemeral_ports_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# A port for a server that starts after the pick. Picked below the system's ephemeral range: a
# connection another test makes meanwhile (test_limits opens 20,000) would otherwise take a freed
# ephemeral port as its source before the server binds it. A pick is claimed until this process
# ends, so neither a later pick here nor one in a test running beside it gets the same port before
# its server has bound it: the claim is a lock on the byte of one shared file at the port's offset,
# which a process that ended no longer holds. A process never conflicts with its own locks, so
# its own picks are remembered beside them.
_PORT_CLAIMS = os.path.join(tempfile.gettempdir(), "korvane-e2e-ports.lock")
_claims_fd = None
_claimed = set()


def _claim_port(port):
    global _claims_fd
    if port in _claimed:
        return False
    if _claims_fd is None:
        _claims_fd = os.open(_PORT_CLAIMS, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.lockf(_claims_fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
    except OSError:
        return False
    _claimed.add(port)
    return True


def free_port(host="127.0.0.1", kind=socket.SOCK_STREAM):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    start = _ephemeral_ports_start()
    for _ in range(200):
        port = random.randrange(10000, start) if start > 10001 else 0
        if port and not _claim_port(port):
            continue
        with socket.socket(family, kind) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise AssertionError("no free port below the ephemeral range")


def free_udp_and_tcp_port(host="127.0.0.1"):
    """A port free for both UDP and TCP at the moment of asking."""
    for _ in range(50):
        port = free_port(host)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind((host, port))
                return port
            except OSError:
                continue
    raise AssertionError("no port free for both UDP and TCP")


def wait_for_port(port, host="127.0.0.1", timeout=10.0):
    def listening():
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False

    # TimeoutError, which callers that start a server take as "try again".
    if not wait_until(listening, f"a listener on {host}:{port}", timeout=timeout, fail=False):
        raise TimeoutError(f"nothing listens on {host}:{port} after {timeout}s")


def wait_until(check, what, timeout=10.0, interval=0.05, detail=None, fail=True, tries=None):
    """Calls `check()` until it gives a true value, and gives that value: every `interval` seconds,
    for at most `timeout` seconds and `tries` calls (by default as many as the interval fits into
    the timeout). For a condition no output or port tells: a log line is awaited with
    `Process.wait_for_line` or `wait_for_count`, a port with `wait_for_port`. Past either bound it
    fails saying that `what` was awaited in vain, with `detail()` when given; not `fail`, it gives
    the last value instead."""
    if tries is None:
        tries = math.ceil(timeout / interval) + 1 if interval > 0 else 1
    deadline = time.monotonic() + timeout
    value = None
    for attempt in range(tries):
        value = check()
        if value or time.monotonic() >= deadline or attempt == tries - 1:
            break
        time.sleep(min(interval, max(deadline - time.monotonic(), 0)))
    if value or not fail:
        return value
    raise AssertionError(f"{what}: not within {timeout}s" + (f"\n{detail()}" if detail else ""))


def read_to_end(sock, timeout):
    """Reads `sock` until the peer ends it ("eof") or resets it ("reset"), for at most `timeout`
    seconds ("timeout"); gives how it ended and the number of bytes read."""
    deadline = time.monotonic() + timeout
    got = 0
    while (left := deadline - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            part = sock.recv(1 << 20)
        except ConnectionResetError:
            return "reset", got
        except socket.timeout:
            break
        if not part:
            return "eof", got
        got += len(part)
    return "timeout", got


def read_http_head(sock, limit=65536):
    """Reads an HTTP message's head from `sock`: gives its lines (the start line first) and the
    bytes read past it. A stream that ends inside the head, or a head over `limit` bytes, fails."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > limit:
            raise AssertionError(f"an HTTP head over {limit} bytes: {data[:200]!r}")
        more = sock.recv(65536)
        if not more:
            raise AssertionError(f"the connection ended inside an HTTP head: {data!r}")
        data += more
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def recv_up_to(sock, n):
    """Up to n bytes: fewer only when the peer ends the stream first."""
    got = b""
    while len(got) < n:
        part = sock.recv(min(n - len(got), 65536))
        if not part:
            break
        got += part
    return got


def socks5_connect(port, target_port, host="127.0.0.1", timeout=10):
    """A connection through the SOCKS5 proxy on `port` to host:target_port (an IPv4 address),
    once the proxy has answered that it is open."""
    c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    c.sendall(b"\x05\x01\x00")
    assert recv_up_to(c, 2) == b"\x05\x00"
    c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", target_port))
    reply = recv_up_to(c, 10)
    assert len(reply) == 10, f"closed during the SOCKS5 reply: {reply}"
    assert reply[:2] == b"\x05\x00", reply
    return c


def socks5_udp_header(port, host="127.0.0.1"):
    """The SOCKS5 UDP request header of a datagram to host:port (an IPv4 address)."""
    return b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port)


def socks5_udp_associate(port):
    """A SOCKS5 control connection with UDP ASSOCIATE; gives (control, relay address)."""
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"\x05\x01\x00")
    assert c.recv(2) == b"\x05\x00"
    c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = b""
    while len(reply) < 10:
        part = c.recv(10 - len(reply))
        assert part, "control connection closed"
        reply += part
    assert reply[:4] == b"\x05\x00\x00\x01", reply
    host = socket.inet_ntoa(reply[4:8])
    (rport,) = struct.unpack("!H", reply[8:10])
    return c, (host if host != "0.0.0.0" else "127.0.0.1", rport)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_random_file(path, size):
    """Fills `path` with `size` random bytes (whole MiB) and gives their SHA-256."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(size // (1 << 20)):
            chunk = os.urandom(1 << 20)
            h.update(chunk)
            f.write(chunk)
    return h.hexdigest()


def vm_rss_kib(pid):
    """The resident size of process `pid`, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def unused_dns(outbound="direct"):
    """The DNS record of a configuration whose targets are all addresses: its server, on a free
    loopback port, is never asked."""
    return {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(), "outbound": outbound}},
            "default_server": "local"}


def proxy_config(inbounds, servers=None, final="direct", rules=(), dns=None, level="info"):
    """A configuration of `inbounds` and the outbound `servers` with "direct" beside them, routed
    by `rules` and else to `final`, logging at `level`; `dns` is by default a server never asked."""
    all_servers = {"direct": {"type": "direct"}}
    all_servers.update(servers or {})
    return {
        "inbounds": inbounds,
        "outbounds": {"servers": all_servers, "final_outbound": final},
        "dns": dns or unused_dns(),
        "router": {"rules": list(rules)},
        "log": {"level": level, "color": False},
    }


# A web server for transfers checked by hash: GET serves the files of a directory, PUT and POST
# answer the SHA-256 of the body they read. Arguments: port, directory.
HASHING_WEB_SERVER = """
import hashlib, sys
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
class Handler(SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        h = hashlib.sha256()
        while left:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        body = h.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_PUT
# The default backlog of 5 makes a burst of connections wait out SYN retries.
ThreadingHTTPServer.request_queue_size = 512
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), partial(Handler, directory=sys.argv[2])).serve_forever()
"""


def raise_file_limit(needed=0):
    """Lifts this process's open-file limit (which its children inherit) to its hard limit, and
    as root the hard limit itself to `needed` first; gives the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed and os.geteuid() == 0:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            hard = needed
        except (OSError, ValueError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def run(*argv, check=True, timeout=30):
    """Runs a command from its argument vector to its end; output captured as text."""
    return subprocess.run(list(argv), capture_output=True, text=True, check=check, timeout=timeout)


def namespaces_usable():
    """None when this test may make network namespaces and TUN devices, else why not."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and a TUN device"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun on this machine"
    name = f"kvprobe{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        return "network namespaces are not allowed here: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return None


# What a namespace's resolver file holds unless a test says otherwise: a private server, as a
# home router hands out.
NETNS_RESOLV_CONF = "# written by the test\nsearch kv.test\nnameserver 10.77.0.53\noptions timeout:1\n"


def netns_resolv_conf_path(ns):
    return os.path.join("/etc/netns", ns, "resolv.conf")


class UdpEcho:
    """A UDP echo server on loopback, run in a thread; `sizes` lists the size of every datagram
    it received, in order."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.sizes = []
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.sizes.append(len(data))
            self.sock.sendto(data, addr)

    def close(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


class TcpServer:
    """A TCP server on loopback, run by this test in threads: each connection it accepts is
    handed to `handle(conn)`, in a thread of its own or, not `threaded`, one after another in the
    order accepted, and closed after; an OSError of the connection ends it quietly. Subclasses
    override `handle`."""

    def __init__(self, backlog=64, threaded=True):
        self.threaded = threaded
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def handle(self, conn):
        raise NotImplementedError

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.threaded:
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
            else:
                self._serve(conn)

    def _serve(self, conn):
        with conn:
            try:
                self.handle(conn)
            except OSError:
                pass

    def close(self):
        # A close alone does not wake the accept that waits on the socket; a shutdown does.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=10)


class TcpEcho(TcpServer):
    """Sends back every byte it receives, until the client's end."""

    def handle(self, conn):
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


class Process:
    """A child process whose standard output and error are collected line by line."""

    def __init__(self, argv, cwd=None, env=None):
        self.argv = argv
        self.lines = []  # (stream, text)
        self._cond = threading.Condition()
        self._open_pipes = 2
        self.proc = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _read(self, pipe, name):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self.lines.append((name, raw.decode("utf-8", "replace").rstrip("\n")))
                self._cond.notify_all()
        pipe.close()
        with self._cond:
            self._open_pipes -= 1
            self._cond.notify_all()

    def mark(self):
        """The place in the output reached so far: taken before an action, it lets `wait_for_line`,
        `output` and `count` look only at what came after, not at a line of an earlier action."""
        with self._cond:
            return len(self.lines)

    def output(self, stream=None, after=0):
        """The lines collected (of one stream, or both) after the mark `after`."""
        with self._cond:
            return [t for s, t in self.lines[after:] if stream is None or s == stream]

    def count(self, needle, after=0):
        """How many lines after the mark `after` hold `needle` (plain text), at this moment: a line
        logged just before may still be on its way, so a check after an action asks `wait_for_count`."""
        return sum(needle in line for line in self.output(after=after))

    def _wait_in_lines(self, step, what, timeout, after):
        # `step` is handed the lines not yet seen, in order, and answers the result or None. The
        # wait gives up at the deadline or once both pipes have ended with nothing left to read.
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = after
            while True:
                got = step([t for _, t in self.lines[seen:]])
                seen = len(self.lines)
                if got is not None:
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or self._open_pipes == 0:
                    break
                self._cond.wait(min(left, 0.2))
        raise AssertionError(
            f"{what} within {timeout}s; exit={self.proc.poll()}; output:\n" + "\n".join(t for _, t in self.lines))

    def wait_for_line(self, pattern, timeout=10.0, after=0):
        """Waits until a line after the mark `after` matches `pattern` (regex); returns the line.
        Without a mark every line the process printed counts: right only for the first lines of a
        process this test started, never for a check on one that served earlier actions."""
        rx = re.compile(pattern)
        return self._wait_in_lines(lambda new: next((t for t in new if rx.search(t)), None),
                                   f"no line matching {pattern!r}", timeout, after)

    def wait_for_count(self, needle, n, timeout=10.0, after=0):
        """Waits until `n` lines after the mark `after` hold `needle` (plain text); gives the count
        then, which more lines of the same burst may raise to above `n`."""
        found = 0

        def step(new):
            nonlocal found
            found += sum(needle in t for t in new)
            return found if found >= n else None
        return self._wait_in_lines(step, f"fewer than {n} lines holding {needle!r}", timeout, after)

    def wait(self, timeout=15.0):
        code = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout=2)
        return code

    def signal(self, signo):
        # A core's stop signals are handled only from its line after "Init ok": one sent in
        # between would end it unhandled, with nothing given back.
        if signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) and any(
                "Init ok. Running..." in t for t in self.output()):
            self.wait_for_line(r"Proxy started\. Press Ctrl-C to stop\.")
        if self.proc.poll() is None:
            self.proc.send_signal(signo)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)


class E2ETest(unittest.TestCase):
    """Base class: a scratch directory per test, and every started process stopped at the end."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvane-e2e-")
        self._procs = []

    @classmethod
    def web_root(cls, random_files=(), text_files=()):
        """A directory of files for a web server, made once for the class and removed after it:
        `random_files` are (name, size in whole MiB) pairs, filled with random bytes, and
        `text_files` (name, text) pairs. Gives the directory and each random file's SHA-256 by name."""
        www = tempfile.mkdtemp(prefix="korvane-www-")
        cls.addClassCleanup(shutil.rmtree, www, ignore_errors=True)
        want = {name: write_random_file(os.path.join(www, name), size) for name, size in random_files}
        for name, text in text_files:
            with open(os.path.join(www, name), "w") as f:
                f.write(text)
        return www, want

    def tearDown(self):
        for p in reversed(self._procs):
            p.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_config(self, config, name="config.json"):
        """Writes a configuration (a dict, or JSON5 text) into the scratch directory."""
        text = config if isinstance(config, str) else json.dumps(config, indent=2)
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)

    def start(self, argv, cwd=None, env=None):
        p = Process(argv, cwd=cwd or self.dir, env=env)
        self._procs.append(p)
        return p

    def korvane(self, *args, env=None):
        """Starts build/korvane with `args` in the scratch directory."""
        full_env = dict(os.environ)
        full_env.pop("KORVANE_LOG", None)
        if env:
            full_env.update(env)
        return self.start([KORVANE_BIN, *args], env=full_env)

    def start_proxy(self, config, name="config.json", ready="Init ok", ports=(), env=None, timeout=20):
        """Writes `config` as `name` and starts korvane on it; gives it once it has logged a line
        matching `ready` and each TCP port of `ports` takes connections."""
        self.write_config(config, name)
        k = self.korvane("-c", name, env=env)
        k.wait_for_line(ready, timeout=timeout)
        for port in ports:
            wait_for_port(port)
        return k

    def run_korvane(self, *args, env=None, timeout=15.0):
        """Runs korvane to its end; returns (exit code, stdout lines, stderr lines)."""
        p = self.korvane(*args, env=env)
        code = p.wait(timeout=timeout)
        return code, p.output("out"), p.output("err")

    def assert_lines_in_order(self, lines, needles):
        """Each needle is in some line, the first lines holding them in the order given."""
        positions = []
        for needle in needles:
            found = [i for i, line in enumerate(lines) if needle in line]
            self.assertTrue(found, f"{needle!r} missing in {lines}")
            positions.append(found[0])
        self.assertEqual(positions, sorted(positions), lines)

    def make_namespace(self, ns, resolv_conf=NETNS_RESOLV_CONF):
        """A network namespace with its loopback up, dropped at the end. It always gets a
        resolv.conf of its own, which `ip netns exec` puts over /etc/resolv.conf: whatever runs
        inside reads and writes that one, never the machine's."""
        run("ip", "netns", "add", ns)
        self.addCleanup(self._drop_namespace, ns)
        os.makedirs(os.path.dirname(netns_resolv_conf_path(ns)), exist_ok=True)
        with open(netns_resolv_conf_path(ns), "w") as f:
            f.write(resolv_conf)
        self.in_ns(ns, "ip", "link", "set", "lo", "up")

    def _drop_namespace(self, ns):
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(os.path.dirname(netns_resolv_conf_path(ns)), ignore_errors=True)

    def in_ns(self, ns, *argv, check=True, timeout=30):
        return run("ip", "netns", "exec", ns, *argv, check=check, timeout=timeout)

    def veth(self, ns_a, end_a, ns_b, end_b, net):
        """A veth pair from ns_a to ns_b, {net}.1/24 at end_a and {net}.2/24 at end_b, both up."""
        self.in_ns(ns_a, "ip", "link", "add", end_a, "type", "veth", "peer", "name", end_b, "netns", ns_b)
        self.in_ns(ns_a, "ip", "addr", "add", f"{net}.1/24", "dev", end_a)
        self.in_ns(ns_b, "ip", "addr", "add", f"{net}.2/24", "dev", end_b)
        self.in_ns(ns_a, "ip", "link", "set", end_a, "up")
        self.in_ns(ns_b, "ip", "link", "set", end_b, "up")

    def peer(self, argv, port=None, host="127.0.0.1"):
        """Starts a peer program; waits for its TCP port when one is given."""
        p = self.start(argv)
        if port is not None:
            wait_for_port(port, host)
        return p

    def hashing_web_server(self, directory):
        """Starts HASHING_WEB_SERVER on `directory`; gives its port."""
        port = free_port()
        self.peer(["python3", "-c", HASHING_WEB_SERVER, str(port), directory], port=port)
        return port

    def dnsmasq(self, *names):
        """Starts dnsmasq answering 127.0.0.1 for each name (and its subdomains); gives its port.
        It serves TCP on the same port, which tells when it is ready. A port taken between the
        choice and the bind makes it exit: then it is tried again on another port."""
        for _ in range(3):
            port = free_udp_and_tcp_port()
            p = self.start(["dnsmasq", "--no-daemon", "--conf-file=/dev/null", f"--port={port}",
                            "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                            "--pid-file=", *(f"--address=/{n}/127.0.0.1" for n in names)])
            try:
                wait_for_port(port)
                return port
            except TimeoutError:
                if p.proc.poll() is None:
                    raise
        raise AssertionError("dnsmasq did not start: " + "\n".join(p.output()))


# The exit code of a script none of whose tests ran for want of what they need; CMake gives it to
# ctest as the tests' SKIP_RETURN_CODE, so that ctest counts the script as skipped, not passed.
SKIP_EXIT_CODE = 77


def main():
    """Runs the script's tests. Exits 0 when they passed, SKIP_EXIT_CODE when every one skipped,
    1 on a failure or when there was no test; each skip is appended to the file that
    KORVANE_E2E_SKIP_LOG names, for the test command to count. Where CI is true every condition
    a test skips on is meant to hold, so a skip fails the script."""
    program = unittest.main(verbosity=2, exit=False)
    result = program.result
    skipped = [(test.id().removeprefix("__main__."), reason) for test, reason in result.skipped]
    script = os.path.basename(sys.argv[0])
    log = os.environ.get("KORVANE_E2E_SKIP_LOG")
    if log and skipped:
        with open(log, "a", encoding="utf-8") as f:
            f.write("".join(f"{script}: {test}: {reason}\n" for test, reason in skipped))
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun == 0:
        print(f"{script}: no test ran", file=sys.stderr)
        sys.exit(1)
    if skipped and os.environ.get("CI") == "true":
        print(f"{script}: {len(skipped)} skipped under CI, where nothing may skip", file=sys.stderr)
        sys.exit(1)
    sys.exit(SKIP_EXIT_CODE if len(skipped) == result.testsRun else 0)
