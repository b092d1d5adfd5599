"""A ShadowQUIC inbound and a client's QUIC socket under what any host can send them: random
datagrams of every length, a flood of client Initials from many ports, and a server that goes
away under a client's cached connection."""

import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from harness import E2ETest, free_port, main, unused_dns, wait_for_port


def dressed_noise(count, seed):
    """Random datagrams of every length 0..1500 in turn; a share dressed as QUIC v1 long headers
    (Initials among them) or short headers, so that they get past the first checks."""
    rng = random.Random(seed)
    for i in range(count):
        n = i % 1501
        p = bytearray(rng.getrandbits(8 * n).to_bytes(n, "little")) if n else bytearray()
        if n >= 7 and i % 3 == 0:
            p[0] = 0xC0 | (p[0] & 0x3F)
            p[1:5] = b"\x00\x00\x00\x01"
            p[5] = p[5] % 24
        elif n >= 1 and i % 3 == 1:
            p[0] = 0x40 | (p[0] & 0x3F)
        yield bytes(p)


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class ShadowQuicHostile(E2ETest):
    @classmethod
    def setUpClass(cls):
        cls.www = tempfile.mkdtemp(prefix="korvane-sqh-www-")
        with open(os.path.join(cls.www, "small.txt"), "w") as f:
            f.write("through shadowquic\n")
        with open(os.path.join(cls.www, "mb.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.www, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.web_port = self.hashing_web_server(self.www)
        self.sq_port = free_port(kind=socket.SOCK_DGRAM)
        self.dns = unused_dns()

    def start_server(self, level="info"):
        self.write_config({
            "inbounds": {"sqin": {"type": "shadowquic", "address": "127.0.0.1", "port": self.sq_port,
                                  "username": "sq-user", "password": "sq-pass"}},
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            "dns": self.dns, "router": {"rules": []}, "log": {"level": level, "color": False},
        }, "server.json")
        s = self.korvane("-c", "server.json")
        s.wait_for_line("ShadowQuic inbound listening on", timeout=20)
        return s

    def start_client(self):
        mix = free_port()
        self.write_config({
            "inbounds": {"m": {"type": "mix", "address": "127.0.0.1", "port": mix}},
            "outbounds": {"servers": {"sq": {"type": "shadowquic", "address": "127.0.0.1", "port": self.sq_port,
                                             "username": "sq-user", "password": "sq-pass",
                                             "tls": {"enable": True, "insecure": True}},
                                      "direct": {"type": "direct"}},
                          "final_outbound": "sq"},
            "dns": self.dns, "router": {"rules": []}, "log": {"level": "info", "color": False},
        }, "client.json")
        c = self.korvane("-c", "client.json")
        c.wait_for_line("Init ok", timeout=20)
        wait_for_port(mix)
        return c, mix

    def fetch(self, mix, name="small.txt", max_time=20):
        return subprocess.run(["curl", "-sS", "--fail", "--max-time", str(max_time), "-o", os.devnull,
                               "-w", "%{time_total}", "-x", f"socks5h://127.0.0.1:{mix}",
                               f"http://127.0.0.1:{self.web_port}/{name}"],
                              capture_output=True, text=True, timeout=max_time + 10)

    def assert_fetches(self, mix, name="small.txt", max_time=20):
        r = self.fetch(mix, name, max_time)
        self.assertEqual(r.returncode, 0, r.stderr)
        return float(r.stdout)

    def test_random_datagrams_at_the_inbound_and_at_a_client_socket(self):
        server = self.start_server()
        client, mix = self.start_client()
        self.assert_fetches(mix)
        line = server.wait_for_line(r"Accepted QUIC connection from 127\.0\.0\.1:\d+")
        client_port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))
        noisy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(noisy.close)
        for i, p in enumerate(dressed_noise(6000, 5)):
            noisy.sendto(p, ("127.0.0.1", self.sq_port if i % 2 else client_port))
            if i % 500 == 0:
                time.sleep(0.005)  # room for the receive loops, so that the noise is read, not lost
        for i in range(10):
            noisy.sendto(b"", ("127.0.0.1", self.sq_port if i % 2 else client_port))
        self.assert_fetches(mix)
        self.assertIsNone(server.proc.poll(), server.output()[-20:])
        self.assertIsNone(client.proc.poll(), client.output()[-20:])

    def fetch_at_once(self, mix, count):
        results = [None] * count

        def one(i):
            results[i] = self.fetch(mix, max_time=10)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        return results

    def assert_all_served_within(self, results, limit):
        for r in results:
            self.assertIsNotNone(r)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertLess(float(r.stdout), limit)

    def test_a_restarted_server_is_used_at_once(self):
        server = self.start_server()
        client, mix = self.start_client()
        self.assert_fetches(mix)
        # A clean stop closes the connection: the client dials anew at the next request.
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait(), 0)
        server = self.start_server()
        self.assert_all_served_within(self.fetch_at_once(mix, 10), 2.0)
        client.wait_for_line("exists connection closed: connection closed by peer: code 263", timeout=1)

        # A crash closes nothing: the new run answers the old connection's packets with a
        # stateless reset, and the client drops it at once.
        server.stop()
        server = self.start_server()
        r = self.fetch(mix, max_time=10)  # on the dead connection: it may fail, but never hangs
        self.assertLess(float(r.stdout or 0), 2.0, r.stderr)
        client.wait_for_line("stateless reset", timeout=5)
        self.assert_all_served_within(self.fetch_at_once(mix, 10), 2.0)


if __name__ == "__main__":
    main()
