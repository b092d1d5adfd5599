"""korvane's ShadowQUIC outbound against korvane's ShadowQUIC inbound on loopback: curl down and up
through mixed inbound -> ShadowQUIC outbound -> ShadowQUIC inbound -> direct, UDP echo over
datagrams and over streams, many TCP connections on one QUIC connection, a server restart, JLS on
and off, and the cached connection dropped on an interface change inside a network namespace."""

import os
import shutil
import socket
import subprocess
import threading

from harness import (HASHING_WEB_SERVER, KORVANE_BIN, E2ETest, free_port, main, proxy_config, sha256_file,
                     socks5_connect, socks5_udp_associate, socks5_udp_header, TcpEcho, TcpServer, UdpEcho,
                     vm_rss_kib, wait_until)

FILE_SIZE = 100 * 1024 * 1024
TWO_MB = 2 * 1024 * 1024


class Firehose(TcpServer):
    """Sends to every connection without end, as long as it takes bytes, and counts them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = 0
        super().__init__(backlog=128)

    def handle(self, conn):
        chunk = b"f" * 65536
        while True:
            n = conn.send(chunk)
            with self.lock:
                self.sent += n

    def total(self):
        with self.lock:
            return self.sent

# Every target here is an address: the DNS server is never asked, but a core needs one.
DNS = {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(kind=socket.SOCK_DGRAM),
                              "outbound": "direct"}},
       "default_server": "local"}


class ShadowQuicPair(E2ETest):
    @classmethod
    def setUpClass(cls):
        cls.www, want = cls.web_root([("big.bin", FILE_SIZE), ("two.bin", TWO_MB)],
                                     [("small.txt", "through shadowquic\n")])
        cls.big, cls.want = os.path.join(cls.www, "big.bin"), want["big.bin"]
        cls.want_two = want["two.bin"]

    def setUp(self):
        super().setUp()
        self.web_port = self.hashing_web_server(self.www)
        self.echo, self.udp_echo = TcpEcho(backlog=512), UdpEcho()
        self.addCleanup(self.echo.close)
        self.addCleanup(self.udp_echo.close)
        self.sq_port = free_port()

    def server_config(self, jls=False, tls=None):
        inbound = {"type": "shadowquic", "address": "127.0.0.1", "port": self.sq_port}
        if tls:
            inbound["tls"] = tls
        if jls:
            inbound["tls"] = {"enable": True, "enable_jls": True, "jls_username": "ju", "jls_password": "jp"}
        else:
            inbound.update({"username": "sq-user", "password": "sq-pass"})
        return proxy_config({"sqin": inbound}, dns=DNS)

    def client_config(self, mix, mix_stream, jls=False, jls_password="jp", idle_timeout=None, tls=None,
                      password="sq-pass"):
        def outbound(udp_mod):
            o = {"type": "shadowquic", "address": "127.0.0.1", "port": self.sq_port, "udp_mod": udp_mod}
            if jls:
                o["tls"] = {"enable": True, "enable_jls": True, "jls_username": "ju", "jls_password": jls_password}
            else:
                o.update({"username": "sq-user", "password": password,
                          "tls": tls or {"enable": True, "insecure": True}})
            if idle_timeout:
                o["idle_timeout"] = idle_timeout
            return o
        return proxy_config({"m": {"type": "mix", "address": "127.0.0.1", "port": mix},
                             "ms": {"type": "mix", "address": "127.0.0.1", "port": mix_stream}},
                            {"sq": outbound("datagram"), "sqs": outbound("stream")}, "sq",
                            [{"inbounds": ["ms"], "outbound": "sqs"}], dns=DNS)

    def start_server(self, jls=False, tls=None):
        return self.start_proxy(self.server_config(jls, tls), "server.json", ready="ShadowQuic inbound listening on")

    def start_client(self, **kw):
        mix, mix_stream = free_port(), free_port()
        c = self.start_proxy(self.client_config(mix, mix_stream, **kw), "client.json", ports=[mix, mix_stream])
        return c, mix, mix_stream

    def curl(self, mix, *args, max_time=120):
        return subprocess.run(["curl", "-sS", "--fail", "--max-time", str(max_time), "-x", f"socks5h://127.0.0.1:{mix}",
                               *args], capture_output=True, timeout=max_time + 30)

    def fetch_small(self, mix, max_time=20):
        return self.curl(mix, f"http://127.0.0.1:{self.web_port}/small.txt", max_time=max_time)

    def test_curl_100mb_down_and_up_and_many_connections_on_one_quic_connection(self):
        server = self.start_server()
        client, mix, _ = self.start_client()
        out = self.path("got.bin")
        r = self.curl(mix, "-o", out, f"http://127.0.0.1:{self.web_port}/big.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), self.want)
        os.remove(out)
        r = self.curl(mix, "-T", self.big, f"http://127.0.0.1:{self.web_port}/up")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), self.want)

        # 200 TCP connections open at once, each its own stream of the one QUIC connection.
        conns = [socks5_connect(mix, self.echo.port, timeout=20) for _ in range(200)]
        try:
            for i, c in enumerate(conns):
                c.sendall(f"conn {i:03d}".encode())
            for i, c in enumerate(conns):
                got = b""
                while len(got) < 8:
                    part = c.recv(8 - len(got))
                    self.assertTrue(part, f"connection {i} ended early")
                    got += part
                self.assertEqual(got, f"conn {i:03d}".encode())
        finally:
            for c in conns:
                c.close()
        self.assertEqual(client.wait_for_count("new quic connection", 1), 1, client.output()[-20:])
        self.assertEqual(server.wait_for_count("Accepted QUIC connection from", 1), 1)
        self.assertFalse(any("sq-pass" in line for line in client.output() + server.output()))

    # Downloads an application stops reading (paused video tabs) hold their own streams only:
    # the other streams of the same connection, a fresh download and UDP in either mode go on.
    UNREAD = 20

    def test_unread_downloads_stall_only_themselves(self):
        for jls in (False, True):
            with self.subTest(jls=jls):
                server = self.start_server(jls=jls)
                client, mix, mix_stream = self.start_client(jls=jls)
                try:
                    self.check_unread_downloads_stall_only_themselves(client, mix, mix_stream)
                finally:
                    client.stop()
                    server.stop()

    def check_unread_downloads_stall_only_themselves(self, client, mix, mix_stream):
        fire = Firehose()
        self.addCleanup(fire.close)
        unread = []
        for port in (mix, mix_stream):
            for _ in range(self.UNREAD):
                c = socks5_connect(port, fire.port, timeout=20)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                unread.append(c)
        try:
            # Every buffer on the way fills, then the origin can send no more.
            last = [-1]

            def settled():
                now, before = fire.total(), last[0]
                last[0] = now
                return now > 0 and now == before
            wait_until(settled, "the unread downloads to fill every buffer", timeout=90, interval=1.0)
            head = socks5_udp_header(self.udp_echo.port)
            for name, port in (("datagram", mix), ("stream", mix_stream)):
                for i in range(5):
                    with socks5_connect(port, self.echo.port, timeout=10) as e:
                        e.settimeout(10)
                        want = f"{name} echo {i} ".encode() * 5
                        e.sendall(want)
                        got = b""
                        while len(got) < len(want):
                            part = e.recv(len(want) - len(got))
                            self.assertTrue(part, f"{name}: echo {i} ended early")
                            got += part
                        self.assertEqual(got, want)
                out = self.path(f"two-{name}.bin")
                r = self.curl(port, "-o", out, f"http://127.0.0.1:{self.web_port}/two.bin", max_time=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha256_file(out), self.want_two)
                control, relay = socks5_udp_associate(port)
                with control, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", 0))
                    u.settimeout(10)
                    for i in range(10):
                        payload = f"{name} datagram {i}".encode()
                        u.sendto(head + payload, relay)
                        data, _ = u.recvfrom(65535)
                        self.assertEqual(data, head + payload, name)
            # All of it on the connections the unread downloads hold.
            self.assertEqual(client.count("new quic connection"), 2, client.output()[-20:])
        finally:
            for c in unread:
                c.close()

    def test_udp_echo_over_datagrams_and_over_streams(self):
        self.start_server()
        client, mix, mix_stream = self.start_client()
        for name, port, size in (("datagram", mix, 1000), ("stream", mix_stream, 60000)):
            with self.subTest(mode=name):
                control, relay = socks5_udp_associate(port)
                self.addCleanup(control.close)
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.bind(("127.0.0.1", 0))
                u.settimeout(10)
                self.addCleanup(u.close)
                head = socks5_udp_header(self.udp_echo.port)
                for payload in (b"small " + name.encode(), os.urandom(size)):
                    u.sendto(head + payload, relay)
                    data, _ = u.recvfrom(65535)
                    self.assertEqual(data, head + payload)

    def test_datagram_too_large_for_the_path_is_refused_with_a_warning(self):
        self.start_server()
        client, mix, _ = self.start_client()
        control, relay = socks5_udp_associate(mix)
        self.addCleanup(control.close)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        u.settimeout(10)
        self.addCleanup(u.close)
        head = socks5_udp_header(self.udp_echo.port)
        # 1405 bytes and the context id are more than a packet of a 1452-byte path can carry
        # after QUIC's header, tag and frame: the payload is lost, and the log says so, once for
        # the flow however many follow. The flow's datagrams go in order: once the last one is
        # answered, every one before it has been sent or refused.
        mark = client.mark()
        for payload in (b"a" * 1000, b"b" * 1405, b"c" * 1000, b"d" * 1405, b"e" * 1500, b"f" * 1000):
            u.sendto(head + payload, relay)
            if len(payload) > 1400:
                client.wait_for_line(r"WARN .*send_datagram: datagram too large: 1407 bytes", timeout=10, after=mark)
                continue
            data, _ = u.recvfrom(65535)
            self.assertEqual(data, head + payload)
        self.assertEqual(client.count("send_datagram: datagram too large", after=mark), 1)

    # Each association of stream mode costs a unidirectional stream of each side, and a client
    # lets the server have 100 at once: three times that, one after another, must all echo.
    ASSOCIATIONS = 300

    def test_udp_associations_one_after_another_on_one_connection(self):
        server = self.start_server()
        client, mix, mix_stream = self.start_client()
        head = socks5_udp_header(self.udp_echo.port)
        rss = {}
        for name, port in (("stream", mix_stream), ("datagram", mix)):
            for i in range(self.ASSOCIATIONS):
                control, relay = socks5_udp_associate(port)
                with control, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", 0))
                    u.settimeout(10)
                    payload = f"{name} association {i}".encode()
                    u.sendto(head + payload, relay)
                    try:
                        data, _ = u.recvfrom(65535)
                    except socket.timeout:
                        self.fail(f"{name} association {i + 1} got no echo; " + "\n".join(client.output()[-10:]))
                    self.assertEqual(data, head + payload)
                if i + 1 in (self.ASSOCIATIONS // 3, self.ASSOCIATIONS):
                    rss[name, i + 1] = vm_rss_kib(server.proc.pid), vm_rss_kib(client.proc.pid)
        # One connection for each outbound (each mode), all of whose associations it carried.
        self.assertEqual(client.wait_for_count("new quic connection", 2), 2, client.output()[-20:])
        self.assertEqual(server.wait_for_count("Accepted QUIC connection from", 2), 2)
        for name in ("stream", "datagram"):
            early, late = rss[name, self.ASSOCIATIONS // 3], rss[name, self.ASSOCIATIONS]
            print(f"{name}: VmRSS server {early[0]} -> {late[0]} KiB, client {early[1]} -> {late[1]} KiB "
                  f"over {self.ASSOCIATIONS - self.ASSOCIATIONS // 3} associations", flush=True)
            # An ended association leaves nothing of its own behind (it once left 12 KiB).
            for side, before, after in (("server", early[0], late[0]), ("client", early[1], late[1])):
                self.assertLess(after - before, 1024, f"{name} {side} grew from {before} to {after} KiB")

    def test_reconnect_after_the_server_restarts(self):
        server = self.start_server()
        client, mix, _ = self.start_client(idle_timeout=3)
        self.assertEqual(self.fetch_small(mix).returncode, 0)
        server.stop()
        self.start_server()
        # The old connection dies by its idle timeout (the server kept no state of it); a request
        # meanwhile may fail with it. Then a new one is built.
        ok = False
        for _ in range(4):
            if self.fetch_small(mix, max_time=10).returncode == 0:
                ok = True
                break
        self.assertTrue(ok, "\n".join(client.output()[-30:]))
        self.assertEqual(client.wait_for_count("new quic connection", 2), 2, client.output()[-30:])

    def test_certificate_files_and_a_ca_file_that_must_match(self):
        files = {}
        for name in ("cert", "other"):
            files[name] = self.path(f"{name}.pem"), self.path(f"{name}-key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "2",
                            "-out", files[name][0], "-keyout", files[name][1]], check=True, capture_output=True)
        server = self.start_server(tls={"enable": True, "cert": files["cert"][0], "key": files["cert"][1]})
        self.assertFalse(any("generating default self-signed" in line for line in server.output()))
        client, mix, _ = self.start_client(tls={"enable": True, "ca": files["cert"][0], "sni": "localhost"})
        r = self.fetch_small(mix)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"through shadowquic\n")
        client.stop()
        client, mix, _ = self.start_client(tls={"enable": True, "ca": files["other"][0], "sni": "localhost"})
        r = self.fetch_small(mix, max_time=20)
        self.assertNotEqual(r.returncode, 0)
        client.wait_for_line("ShadowQuic connect (failed|timeout)", timeout=30)
        # Why the certificate is refused, as the TLS outbounds tell it.
        client.wait_for_line(r"QUIC error: ERR_CRYPTO: certificate verify failed \(.+\)", timeout=30)

    def test_a_wrong_password_names_what_to_check(self):
        server = self.start_server()
        client, mix, _ = self.start_client(password="wrong")
        r = self.fetch_small(mix)
        self.assertNotEqual(r.returncode, 0)
        server.wait_for_line("auth failed")
        client.wait_for_line(r"outbound 'sq': the server closed the connection before answering: check the username "
                             r"and password and the server's settings", timeout=30)

    def test_jls_on_and_a_wrong_jls_password_refused(self):
        self.start_server(jls=True)
        client, mix, _ = self.start_client(jls=True)
        r = self.fetch_small(mix)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"through shadowquic\n")
        self.assertFalse(any("authenticated" in line for line in client.output()))
        client.stop()
        client, mix, _ = self.start_client(jls=True, jls_password="wrong")
        r = self.fetch_small(mix, max_time=40)
        self.assertNotEqual(r.returncode, 0)
        client.wait_for_line("ShadowQuic connect (failed|timeout)", timeout=40)


class ShadowQuicInterfaceChange(E2ETest):
    """Both ends in a network namespace made here, with a veth interface as the default way out:
    moving the default route to another interface makes the outbound forget its connection."""

    def ip(self, *args):
        subprocess.run(["ip", "-n", self.ns, *args], check=True, capture_output=True, timeout=10)

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or shutil.which("ip") is None:
            self.skipTest("needs root and iproute2 for a network namespace")
        self.ns = f"kvsq{os.getpid()}"
        subprocess.run(["ip", "netns", "add", self.ns], check=True, capture_output=True, timeout=10)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], capture_output=True, timeout=10)
        self.ip("link", "set", "lo", "up")
        self.way_out("eth0", "10.213.0")
        self.ip("route", "add", "default", "via", "10.213.0.1", "dev", "eth0")

    def way_out(self, name, net):
        # Both ends stay in the namespace: only the route through it matters, never a packet.
        self.ip("link", "add", name, "type", "veth", "peer", "name", name + "p")
        self.ip("addr", "add", net + ".2/24", "dev", name)
        self.ip("link", "set", name + "p", "up")
        self.ip("link", "set", name, "up")

    def in_ns(self, *argv):
        return self.start(["ip", "netns", "exec", self.ns, *argv])

    def wait_in_ns(self, port):
        probe = f"import socket; socket.create_connection(('127.0.0.1', {port}), timeout=1).close()"
        wait_until(lambda: subprocess.run(["ip", "netns", "exec", self.ns, "python3", "-c", probe],
                                          capture_output=True, timeout=10).returncode == 0,
                   f"a listener on port {port} in the namespace", timeout=30, interval=0, tries=100)

    def test_interface_change_drops_the_cached_connection(self):
        www = self.path("www")
        os.mkdir(www)
        with open(os.path.join(www, "small.txt"), "w") as f:
            f.write("in the namespace\n")
        web, sq, mix = free_port(), free_port(), free_port()
        self.in_ns("python3", "-c", HASHING_WEB_SERVER, str(web), www)
        self.wait_in_ns(web)
        server_cfg = {
            "inbounds": {"sqin": {"type": "shadowquic", "address": "127.0.0.1", "port": sq,
                                  "username": "u", "password": "p"}},
            "outbounds": {"servers": {"direct": {"type": "direct"}}},
            "dns": DNS, "router": {"rules": []}, "log": {"level": "info", "color": False},
        }
        client_cfg = {
            "inbounds": {"m": {"type": "mix", "address": "127.0.0.1", "port": mix}},
            "outbounds": {"servers": {"sq": {"type": "shadowquic", "address": "127.0.0.1", "port": sq,
                                             "username": "u", "password": "p",
                                             "tls": {"enable": True, "insecure": True}},
                                      "direct": {"type": "direct"}},
                          "final_outbound": "sq"},
            "dns": DNS, "router": {"rules": []}, "log": {"level": "info", "color": False},
        }
        self.write_config(server_cfg, "server.json")
        self.write_config(client_cfg, "client.json")
        server = self.in_ns(KORVANE_BIN, "-c", "server.json")
        server.wait_for_line("ShadowQuic inbound listening on", timeout=20)
        client = self.in_ns(KORVANE_BIN, "-c", "client.json")
        client.wait_for_line("Init ok", timeout=20)
        self.wait_in_ns(mix)

        def fetch():
            return subprocess.run(["ip", "netns", "exec", self.ns, "curl", "-sS", "--fail", "--max-time", "20",
                                   "--retry", "5", "--retry-connrefused", "--retry-delay", "0",
                                   "-x", f"socks5h://127.0.0.1:{mix}", f"http://127.0.0.1:{web}/small.txt"],
                                  capture_output=True, timeout=60)

        r = fetch()
        self.assertEqual(r.returncode, 0, r.stderr)
        client.wait_for_line("new quic connection")
        self.way_out("eth1", "10.214.0")
        self.ip("route", "replace", "default", "via", "10.214.0.1", "dev", "eth1")
        self.ip("link", "del", "eth0")
        client.wait_for_line("reset shadowquic outbound because iface changed", timeout=20)
        r = fetch()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(client.wait_for_count("new quic connection", 2), 2, client.output()[-20:])


if __name__ == "__main__":
    main()
