"""korvane's VMess outbound against Debian's v2ray as the VMess server: curl through the mixed
inbound to a local web server, down and up by hash, for the AEAD and the legacy header with each
body cipher; SOCKS5 UDP through it to an echo; a refused user id; a skewed clock."""

import os
import socket
import subprocess
import threading
import time
import unittest

from harness import (HASHING_WEB_SERVER, E2ETest, free_port, main, Process, proxy_config, sha256_file,
                     socks5_udp_associate, socks5_udp_header, UdpEcho, wait_for_port, wait_until)

BIG = 100 * 1024 * 1024
SMALL = 4 * 1024 * 1024
UUID = "5f1c1fb0-4a2c-4f0e-9a63-2b9d4b7a10c3"
WRONG_UUID = "0d6b2f6e-9d0c-4a8e-8f3b-1f6c2a9e4b77"
ALTER_ID = 4


class VmessThroughV2ray(E2ETest):
    @classmethod
    def setUpClass(cls):
        cls.www, want = cls.web_root([("big.bin", BIG), ("small.bin", SMALL)])
        cls.files = {name: (os.path.join(cls.www, name), digest) for name, digest in want.items()}
        cls.procs = []
        cls.web_port = free_port()
        cls.procs.append(Process(["/usr/bin/python3", "-c", HASHING_WEB_SERVER, str(cls.web_port), cls.www]))
        # One v2ray for every test: an inbound that takes the AEAD header, one that takes the
        # legacy header of the same user.
        cls.aead_port, cls.legacy_port = free_port(), free_port()
        clients = lambda alter: {"clients": [{"id": UUID, "alterId": alter}]}
        conf = {
            "log": {"loglevel": "info"},
            "inbounds": [
                {"listen": "127.0.0.1", "port": cls.aead_port, "protocol": "vmess", "settings": clients(0)},
                {"listen": "127.0.0.1", "port": cls.legacy_port, "protocol": "vmess", "settings": clients(ALTER_ID)},
            ],
            "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}}],
        }
        cls.v2ray_conf = os.path.join(cls.www, "v2ray.json")
        with open(cls.v2ray_conf, "w") as f:
            import json
            json.dump(conf, f)
        cls.v2ray = Process(["v2ray", "-config", cls.v2ray_conf])
        cls.procs.append(cls.v2ray)
        try:
            for port in (cls.web_port, cls.aead_port, cls.legacy_port):
                wait_for_port(port)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.stop()

    def start_korvane(self, security, legacy, uuid=UUID, env=None):
        mix = free_port()
        server = {"type": "vmess", "address": "127.0.0.1", "port": self.legacy_port if legacy else self.aead_port,
                  "uuid": uuid, "udp_mod": security, "connect_timeout": 5}
        if legacy:
            server["username"] = str(ALTER_ID)
        # Never asked: the server resolves names, and the server's own address is an IP.
        dns = {"servers": {"local": {"type": "udp", "address": "127.0.0.1",
                                       "port": free_port(kind=socket.SOCK_DGRAM), "outbound": "direct"}},
               "default_server": "local"}
        config = proxy_config({"m": {"type": "mix", "address": "127.0.0.1", "port": mix}}, {"vm": server}, "vm",
                              dns=dns, level="debug")
        return self.start_proxy(config, ports=[mix], env=env), mix

    def curl(self, mix, *args):
        return subprocess.run(["curl", "-sS", "--fail", "--max-time", "120", "-x", f"socks5h://127.0.0.1:{mix}", *args],
                              capture_output=True, timeout=150)

    def assert_down_and_up(self, mix, name, host="127.0.0.1"):
        path, want = self.files[name]
        got = self.path("got.bin")
        r = self.curl(mix, "-o", got, f"http://{host}:{self.web_port}/{name}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(got), want, "download")
        os.remove(got)
        r = self.curl(mix, "-T", path, f"http://{host}:{self.web_port}/up")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), want, "upload")

    def udp_round_trip(self, k, mix, largest):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        control, relay = socks5_udp_associate(mix)
        self.addCleanup(control.close)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        u.bind(("127.0.0.1", 0))
        u.settimeout(10)
        self.addCleanup(u.close)
        head = socks5_udp_header(echo.port)
        for payload in (b"first datagram", os.urandom(1200)):
            u.sendto(head + payload, relay)
            data, _ = u.recvfrom(65535)
            self.assertEqual(data, head + payload)
        # The largest datagram one chunk carries goes out as one chunk, and all of it reaches the
        # target: v2ray 4.34 hands a chunk to its UDP socket in datagrams of 2 KiB at most.
        before = len(echo.sizes)
        mark = k.mark()
        u.sendto(head + os.urandom(largest), relay)
        k.wait_for_line(rf"send udp packet to remote vmess server, len: {largest}$", after=mark)
        wait_until(lambda: sum(echo.sizes[before:]) >= largest, "the whole datagram at the target", interval=0.02,
                   fail=False)
        self.assertEqual(sum(echo.sizes[before:]), largest)
        # One byte more is refused, and nothing of it is sent.
        mark = k.mark()
        u.sendto(head + os.urandom(largest + 1), relay)
        k.wait_for_line(r"outbound err: vmess udp send: failed to write entire datagram, written: 0", after=mark)
        self.assertEqual(sum(echo.sizes[before:]), largest)

    def assert_refused(self, k):
        """v2ray answers a request it refuses with nothing: it reads a random amount of what the
        client sends and then closes. An upload gives it that much at once."""
        path, _ = self.files["small.bin"]
        mix = int(k.wait_for_line(r"Mix Inbound listening on").rsplit(":", 1)[1])
        mark = k.mark()
        r = self.curl(mix, "-T", path, f"http://127.0.0.1:{self.web_port}/up")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(self.files["small.bin"][1], r.stdout.decode())
        k.wait_for_line(r"Stream error: (unexpected EOF|Connection reset by peer|Broken pipe)", timeout=30, after=mark)

    def test_every_header_and_cipher(self):
        combos = [("aes-128-gcm", False, "big.bin"), ("chacha20-poly1305", False, "small.bin"),
                  ("none", False, "small.bin"), ("aes-128-gcm", True, "small.bin"),
                  ("chacha20-poly1305", True, "big.bin"), ("none", True, "small.bin")]
        for security, legacy, name in combos:
            with self.subTest(security=security, legacy=legacy):
                k, mix = self.start_korvane(security, legacy)
                if security == "none" or legacy:
                    k.wait_for_line("vmess outbound 'vm': (security \"none\"|alter id)")
                self.assert_down_and_up(mix, name)
                self.udp_round_trip(k, mix, 16384 if security == "none" else 16368)
                k.stop()

    def test_a_domain_target_is_resolved_by_the_server(self):
        k, mix = self.start_korvane("auto", False)
        path, want = self.files["small.bin"]
        got = self.path("by-name.bin")
        r = self.curl(mix, "-o", got, f"http://localhost:{self.web_port}/small.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(got), want)

    def test_a_wrong_user_id_is_refused(self):
        for legacy in (False, True):
            with self.subTest(legacy=legacy):
                k, mix = self.start_korvane("aes-128-gcm", legacy, uuid=WRONG_UUID)
                # The server serves every test: only what this refusal makes it say counts.
                mark = self.v2ray.mark()
                self.assert_refused(k)
                self.v2ray.wait_for_line(r"invalid user", after=mark)
                k.stop()

    def test_a_wrong_user_id_names_what_to_check(self):
        k, mix = self.start_korvane("aes-128-gcm", False, uuid=WRONG_UUID)
        mark = k.mark()
        # A request smaller than what v2ray drains of a refused one: it closes at its timeout,
        # having read all, so the end is a clean one.
        r = self.curl(mix, "-o", self.path("no.bin"), f"http://127.0.0.1:{self.web_port}/small.bin")
        self.assertNotEqual(r.returncode, 0)
        k.wait_for_line(r"outbound 'vm': the server closed the connection before answering: check the uuid and the "
                        r"server's settings", timeout=30, after=mark)

    def test_a_skewed_clock(self):
        # Far beyond the server's window: the server refuses the request.
        k, mix = self.start_korvane("aes-128-gcm", False, env={"KORVANE_TEST_VMESS_CLOCK_OFFSET": "3600"})
        self.assert_refused(k)
        k.stop()
        # Before the epoch the request is not even sent.
        offset = str(-(int(time.time()) + 86400))
        k, mix = self.start_korvane("aes-128-gcm", False, env={"KORVANE_TEST_VMESS_CLOCK_OFFSET": offset})
        mark = k.mark()
        r = self.curl(mix, "-o", self.path("no.bin"), f"http://127.0.0.1:{self.web_port}/small.bin")
        self.assertNotEqual(r.returncode, 0)
        k.wait_for_line(r"vmess connect: check your system clock", after=mark)


if __name__ == "__main__":
    main()
