"""Trojan against independent peers on loopback with a test CA: korvane's outbound through
Debian's trojan server and v2ray's Trojan inbound, korvane's inbound for trojan's client and
v2ray's Trojan outbound; 100 MB each way checked by SHA-256, UDP echoes both ways, refusals."""

import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading

from harness import (E2ETest, free_port, main, proxy_config, sha256_file, socks5_connect, socks5_udp_associate,
                     socks5_udp_header, TcpServer, UdpEcho, wait_for_port)

FILE_SIZE = 100 * 1024 * 1024
PASSWORD = "trojan e2e pw"


def make_test_ca(directory):
    """A CA and a server certificate for localhost and 127.0.0.1, with openssl's own tool."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True, timeout=30)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=korvane e2e CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    return {name: os.path.join(directory, name) for name in ("ca.pem", "server.pem", "server.key")}


class CountingTarget(TcpServer):
    """A TCP target that counts each request (one line) it receives; it answers "ok {line}" and
    closes, or closes at once without an answer."""

    def __init__(self, answer):
        self.answer = answer
        self.counts = {}
        self.cond = threading.Condition()
        # One at a time, in the order accepted: a request sent again is counted before a later one.
        super().__init__(threaded=False)

    def handle(self, conn):
        conn.settimeout(10)
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(4096)
            if not chunk:
                break
            line += chunk
        if line:
            rid = line.decode().strip()
            with self.cond:
                self.counts[rid] = self.counts.get(rid, 0) + 1
                self.cond.notify_all()
            if self.answer:
                conn.sendall(b"ok " + line)

    def wait_for(self, rid, timeout=10):
        with self.cond:
            self.cond.wait_for(lambda: rid in self.counts, timeout)

    def seen_counts(self):
        with self.cond:
            return dict(self.counts)


def socks5_request(proxy_port, target_port, rid):
    """Sends one request line to 127.0.0.1:target_port through the SOCKS5 proxy; gives all it got."""
    with socks5_connect(proxy_port, target_port) as s:
        s.sendall(rid.encode() + b"\n")
        got = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        return got


class TrojanRoads(E2ETest):
    @classmethod
    def setUpClass(cls):
        cls.www, want = cls.web_root([("big.bin", FILE_SIZE)])
        cls.big, cls.want = os.path.join(cls.www, "big.bin"), want["big.bin"]
        cls.shared = tempfile.mkdtemp(prefix="korvane-trojan-")
        cls.pki = make_test_ca(cls.shared)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.web_port = self.hashing_web_server(self.www)

    # --- peers -------------------------------------------------------------------------------

    def trojan_server(self, password=PASSWORD, port=None):
        port = port or free_port()
        # What trojan hands a client that is not one: a port where nothing listens.
        dead = free_port()
        cfg = {"run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
               "remote_addr": "127.0.0.1", "remote_port": dead, "password": [password], "log_level": 1,
               "ssl": {"cert": self.pki["server.pem"], "key": self.pki["server.key"], "alpn": ["http/1.1"]}}
        path = self.write_config(cfg, f"trojan-server-{port}.json")
        self.trojan_process = self.peer(["trojan", "-c", path], port=port)
        return port

    def trojan_client(self, server_port, password=PASSWORD):
        port = free_port()
        cfg = {"run_type": "client", "local_addr": "127.0.0.1", "local_port": port,
               "remote_addr": "127.0.0.1", "remote_port": server_port, "password": [password], "log_level": 1,
               "ssl": {"verify": True, "verify_hostname": True, "cert": self.pki["ca.pem"], "sni": "localhost"}}
        path = self.write_config(cfg, f"trojan-client-{port}.json")
        self.peer(["trojan", "-c", path], port=port)
        return port

    def v2ray(self, inbounds, outbounds, rules):
        path = self.write_config({"log": {"loglevel": "warning"}, "inbounds": inbounds, "outbounds": outbounds,
                                  "routing": {"rules": rules}}, f"v2ray-{free_port()}.json")
        return self.start(["v2ray", "-config", path])

    def start_korvane(self, inbounds, servers, final, level="info", rules=()):
        return self.start_proxy(proxy_config(inbounds, servers, final, rules, level=level),
                                ports=[cfg["port"] for cfg in inbounds.values()])

    def trojan_outbound(self, port, **extra):
        out = {"type": "trojan", "address": "127.0.0.1", "port": port, "password": PASSWORD,
               "tls": {"enable": True, "server_name": "localhost", "ca": self.pki["ca.pem"]}}
        out.update(extra)
        return out

    def trojan_inbound(self, port):
        return {"type": "trojan", "address": "127.0.0.1", "port": port, "password": PASSWORD,
                "tls": {"enable": True, "cert": self.pki["server.pem"], "key": self.pki["server.key"]}}

    # --- transfers ---------------------------------------------------------------------------

    def curl(self, proxy, *args):
        return subprocess.run(["curl", "-sS", "--fail", "--max-time", "120", "-x", proxy, *args],
                              capture_output=True, text=True, timeout=150)

    def assert_both_transfers(self, proxy):
        out = self.path("got.bin")
        r = self.curl(proxy, "-o", out, f"http://127.0.0.1:{self.web_port}/big.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), self.want, "download")
        os.remove(out)
        r = self.curl(proxy, "-T", self.big, f"http://127.0.0.1:{self.web_port}/up")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), self.want, "upload")

    def udp_round_trip(self, sock, echo, prefix=b"", to=None):
        """Datagrams of a few sizes out through `sock` (behind `prefix`, to `to`); each comes back
        unchanged, behind a prefix of the same length. v2ray 4.34 frames a reply of more than its
        2 KiB buffer wrongly, so the sizes stay below that."""
        for i, size in enumerate((1, 700, 1400)):
            payload = (f"datagram {i} to {echo.port} ".encode() * size)[:size]
            if to:
                sock.sendto(prefix + payload, to)
            else:
                sock.send(prefix + payload)
            got = sock.recv(65535)
            self.assertEqual(got[len(prefix):], payload)

    # --- roads -------------------------------------------------------------------------------

    def test_outbound_through_trojan_server_with_and_without_pool(self):
        server = self.trojan_server()
        mix, pooled_mix = free_port(), free_port()
        k = self.start_korvane(
            {"m": {"type": "mix", "address": "127.0.0.1", "port": mix},
             "p": {"type": "mix", "address": "127.0.0.1", "port": pooled_mix}},
            {"t": self.trojan_outbound(server), "tp": self.trojan_outbound(server, pool_size=4)},
            final="t", level="debug", rules=[{"inbounds": ["p"], "outbound": "tp"}])
        self.assert_both_transfers(f"http://127.0.0.1:{mix}")
        self.assertFalse(any("pool" in line for line in k.output()))

        # The first pooled connection opens its own stream and starts a pass of four; the next
        # four take theirs from the pool.
        self.assert_both_transfers(f"http://127.0.0.1:{pooled_mix}")
        k.wait_for_line(r"try filling 4 stream into pool")
        for _ in range(3):
            r = self.curl(f"http://127.0.0.1:{pooled_mix}", "-o", "/dev/null", f"http://127.0.0.1:{self.web_port}/")
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(k.wait_for_count("using stream from pool", 4), 4)
        self.assertEqual(k.count("try filling"), 1)

    def test_pool_sends_every_request_exactly_once_and_survives_a_server_restart(self):
        answering, closing = CountingTarget(answer=True), CountingTarget(answer=False)
        self.addCleanup(answering.close)
        self.addCleanup(closing.close)
        server = self.trojan_server()
        mix, pooled_mix = free_port(), free_port()
        k = self.start_korvane(
            {"m": {"type": "mix", "address": "127.0.0.1", "port": mix},
             "p": {"type": "mix", "address": "127.0.0.1", "port": pooled_mix}},
            {"t": self.trojan_outbound(server), "tp": self.trojan_outbound(server, pool_size=2)},
            final="t", level="debug", rules=[{"inbounds": ["p"], "outbound": "tp"}])

        sent = {answering: [], closing: []}
        for proxy in (mix, pooled_mix):
            for target in (answering, closing):
                for i in range(6):
                    rid = f"{proxy}-{target.port}-{i}"
                    sent[target].append(rid)
                    got = socks5_request(proxy, target.port, rid)
                    self.assertEqual(got, f"ok {rid}\n".encode() if target.answer else b"", rid)
        # A request sent again would come in before this last one, on the same road.
        for target in (answering, closing):
            socks5_request(pooled_mix, target.port, "last")
            target.wait_for("last")
            self.assertEqual(target.seen_counts(), {rid: 1 for rid in sent[target] + ["last"]})
        k.wait_for_line("using stream from pool")

        # What waits in the pool now leads to the old server: such a stream is let go when taken,
        # and every request still goes through, once.
        self.trojan_process.stop()
        self.trojan_server(port=server)
        for i in range(6):
            rid = f"after-restart-{i}"
            self.assertEqual(socks5_request(pooled_mix, answering.port, rid), f"ok {rid}\n".encode(), rid)
            self.assertEqual(answering.seen_counts()[rid], 1, rid)

    def test_inbound_serves_trojan_client(self):
        inbound = free_port()
        k = self.start_korvane({"t": self.trojan_inbound(inbound)}, {}, final="direct")
        client = self.trojan_client(inbound)
        self.assert_both_transfers(f"socks5h://127.0.0.1:{client}")
        k.wait_for_line(r"TrojanInbound accept proxy request from 127\.0\.0\.1:")

    def test_wrong_passwords_are_refused_both_ways(self):
        # korvane's outbound with the wrong password: trojan hands it to a dead port.
        server = self.trojan_server(password="another")
        mix, inbound = free_port(), free_port()
        k = self.start_korvane({"m": {"type": "mix", "address": "127.0.0.1", "port": mix},
                                "t": self.trojan_inbound(inbound)},
                               {"t": self.trojan_outbound(server)}, final="t")
        r = self.curl(f"http://127.0.0.1:{mix}", "-o", "/dev/null", f"http://127.0.0.1:{self.web_port}/big.bin")
        self.assertNotEqual(r.returncode, 0)
        # trojan says nothing to a wrong password: korvane tells what to check.
        k.wait_for_line(r"outbound 't': the server closed the connection before answering: check the password and "
                        r"the server's settings")

        # trojan's client with the wrong password: korvane says why and closes, unanswered.
        mark = k.mark()
        client = self.trojan_client(inbound, password="another")
        r = self.curl(f"socks5h://127.0.0.1:{client}", "-o", "/dev/null", f"http://127.0.0.1:{self.web_port}/big.bin")
        self.assertNotEqual(r.returncode, 0)
        k.wait_for_line(r"Error handling Trojan client 127\.0\.0\.1:\d+: Invalid Trojan password", after=mark)
        self.assertFalse(any(PASSWORD in line or "another" in line for line in k.output()))

    def test_a_pool_with_a_wrong_password_names_what_to_check(self):
        server = self.trojan_server(password="another")
        mix = free_port()
        k = self.start_korvane({"m": {"type": "mix", "address": "127.0.0.1", "port": mix}},
                               {"tp": self.trojan_outbound(server, pool_size=2)}, final="tp")
        r = self.curl(f"http://127.0.0.1:{mix}", "-o", "/dev/null", f"http://127.0.0.1:{self.web_port}/big.bin")
        self.assertNotEqual(r.returncode, 0)
        k.wait_for_line(r"outbound 'tp': the server closed the connection before answering: check the password and "
                        r"the server's settings")

    def test_plain_tcp_client_gets_nothing(self):
        inbound = free_port()
        k = self.start_korvane({"t": self.trojan_inbound(inbound)}, {}, final="direct")
        with socket.create_connection(("127.0.0.1", inbound), timeout=10) as s:
            s.sendall(f"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:{self.web_port}\r\n\r\n".encode())
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(got, b"")
        k.wait_for_line(r"Trojan TLS handshake error from 127\.0\.0\.1:\d+: ")

        # A TLS client with the wrong hash learns no more than a plain one.
        mark = k.mark()
        ctx = ssl.create_default_context(cafile=self.pki["ca.pem"])
        with socket.create_connection(("127.0.0.1", inbound), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"0" * 56 + b"\r\n\x01\x01\x7f\x00\x00\x01" + self.web_port.to_bytes(2, "big") + b"\r\n")
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                got = b""
                try:
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        got += chunk
                except (ssl.SSLError, OSError):
                    pass
        self.assertEqual(got, b"")
        k.wait_for_line(r"Invalid Trojan password", after=mark)

    def test_a_target_domain_with_control_characters_is_logged_escaped_on_one_line(self):
        inbound = free_port()
        k = self.start_korvane({"t": self.trojan_inbound(inbound)}, {}, final="direct", level="debug")
        name = b"c\nERROR src/forged.cpp:1: forged\x1b[2J.test"
        request = (hashlib.sha224(PASSWORD.encode()).hexdigest().encode() + b"\r\n\x01\x03"
                   + bytes([len(name)]) + name + b"\x00\x50\r\n")
        ctx = ssl.create_default_context(cafile=self.pki["ca.pem"])
        with socket.create_connection(("127.0.0.1", inbound), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(request)
                k.wait_for_line(r"c\\nERROR src/forged\.cpp:1: forged\\x1b\[2J\.test")
        out = k.output()
        self.assertFalse([l for l in out if l.startswith("ERROR src/forged") or "\x1b" in l], "\n".join(out))

    def test_udp_both_ways_through_v2ray(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        v2_in, v2_door = free_port(), free_port()
        mix, inbound = free_port(), free_port()
        # korvane's outbound -> v2ray's Trojan inbound -> freedom -> echo, and
        # v2ray's dokodemo-door -> v2ray's Trojan outbound -> korvane's inbound -> direct -> echo.
        self.v2ray(
            [{"tag": "tin", "listen": "127.0.0.1", "port": v2_in, "protocol": "trojan",
              "settings": {"clients": [{"password": PASSWORD}]},
              "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [
                  {"certificateFile": self.pki["server.pem"], "keyFile": self.pki["server.key"]}]}}},
             {"tag": "door", "listen": "127.0.0.1", "port": v2_door, "protocol": "dokodemo-door",
              "settings": {"address": "127.0.0.1", "port": echo.port, "network": "udp"}}],
            [{"tag": "free", "protocol": "freedom"},
             {"tag": "tout", "protocol": "trojan",
              "settings": {"servers": [{"address": "127.0.0.1", "port": inbound, "password": PASSWORD}]},
              "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "localhost", "certificates": [
                  {"usage": "verify", "certificateFile": self.pki["ca.pem"]}]}}}],
            [{"type": "field", "inboundTag": ["door"], "outboundTag": "tout"}])
        wait_for_port(v2_in)
        k = self.start_korvane({"m": {"type": "mix", "address": "127.0.0.1", "port": mix},
                                "t": self.trojan_inbound(inbound)},
                               {"v2": self.trojan_outbound(v2_in)}, final="v2",
                               rules=[{"inbounds": ["t"], "outbound": "direct"}])

        control, relay = socks5_udp_associate(mix)
        self.addCleanup(control.close)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        self.addCleanup(u.close)
        header = socks5_udp_header(echo.port)
        self.udp_round_trip(u, echo, prefix=header, to=relay)

        mark = k.mark()
        d = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        d.settimeout(5)
        self.addCleanup(d.close)
        d.connect(("127.0.0.1", v2_door))
        self.udp_round_trip(d, echo)
        k.wait_for_line(r"TrojanInbound accept proxy request from", after=mark)


if __name__ == "__main__":
    main()
