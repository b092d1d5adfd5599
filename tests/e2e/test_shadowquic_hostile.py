"""A ShadowQUIC inbound and a client's QUIC socket under what any host can send them: random
datagrams of every length, a flood of client Initials from many ports, and a server that goes
away under a client's cached connection."""

import math
import os
import random
import re
import signal
import socket
import struct
import subprocess
import threading
import time

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from harness import E2ETest, free_port, main, proxy_config, unused_dns, vm_rss_kib, wait_until

# QUIC v1 Initial protection (RFC 9001 5.2): keys from the destination id, so that one captured
# Initial can be sealed again under any number of fresh ids, each a new connection to a server.
SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def hkdf_extract(salt, ikm):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(ikm)
    return h.finalize()


def hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    h = hmac.HMAC(secret, hashes.SHA256())
    h.update(info + b"\x01")
    return h.finalize()[:length]  # every length here fits one block


def client_keys(dcid):
    secret = hkdf_expand_label(hkdf_extract(SALT_V1, dcid), b"client in", 32)
    return (hkdf_expand_label(secret, b"quic key", 16), hkdf_expand_label(secret, b"quic iv", 12),
            hkdf_expand_label(secret, b"quic hp", 16))


def varint(buf, i):
    n = 1 << (buf[i] >> 6)
    v = buf[i] & 0x3F
    for k in range(1, n):
        v = (v << 8) | buf[i + k]
    return v, i + n


def hp_mask(hp, sample):
    e = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    return e.update(sample) + e.finalize()


class Initial:
    """A client's first Initial, opened once and sealed again under any destination id of the
    same length."""

    def __init__(self, datagram):
        d = bytearray(datagram)
        self.dcidlen = d[5]
        dcid = bytes(d[6:6 + self.dcidlen])
        i = 6 + self.dcidlen
        i += 1 + d[i]
        toklen, i = varint(d, i)
        length, i = varint(d, i + toklen)
        self.pn_at, end = i, i + length
        key, iv, hp = client_keys(dcid)
        mask = hp_mask(hp, bytes(d[i + 4:i + 20]))
        d[0] ^= mask[0] & 0x0F
        self.pn_len = (d[0] & 3) + 1
        for k in range(self.pn_len):
            d[i + k] ^= mask[1 + k]
        self.pn = int.from_bytes(d[i:i + self.pn_len], "big")
        self.header = bytes(d[:i + self.pn_len])
        self.plain = AESGCM(key).decrypt(self.nonce(iv), bytes(d[i + self.pn_len:end]), self.header)
        self.tail = bytes(d[end:])

    def nonce(self, iv):
        return bytes(a ^ b for a, b in zip(iv, self.pn.to_bytes(12, "big")))

    def sealed(self, dcid):
        key, iv, hp = client_keys(dcid)
        pkt = bytearray(self.header)
        pkt[6:6 + self.dcidlen] = dcid
        pkt += AESGCM(key).encrypt(self.nonce(iv), self.plain, bytes(pkt))
        i = self.pn_at
        mask = hp_mask(hp, bytes(pkt[i + 4:i + 20]))
        pkt[0] ^= mask[0] & 0x0F
        for k in range(self.pn_len):
            pkt[i + k] ^= mask[1 + k]
        return bytes(pkt) + self.tail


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


class ShadowQuicHostile(E2ETest):
    @classmethod
    def setUpClass(cls):
        cls.www, _ = cls.web_root([("mb.bin", 1 << 20)], [("small.txt", "through shadowquic\n")])

    def setUp(self):
        super().setUp()
        self.web_port = self.hashing_web_server(self.www)
        self.sq_port = free_port(kind=socket.SOCK_DGRAM)
        self.dns = unused_dns()

    def start_server(self, level="info"):
        config = proxy_config({"sqin": {"type": "shadowquic", "address": "127.0.0.1", "port": self.sq_port,
                                        "username": "sq-user", "password": "sq-pass"}}, dns=self.dns, level=level)
        return self.start_proxy(config, "server.json", ready="ShadowQuic inbound listening on")

    def start_client(self, port=None):
        mix = free_port()
        config = proxy_config({"m": {"type": "mix", "address": "127.0.0.1", "port": mix}},
                              {"sq": {"type": "shadowquic", "address": "127.0.0.1", "port": port or self.sq_port,
                                      "username": "sq-user", "password": "sq-pass",
                                      "tls": {"enable": True, "insecure": True}}},
                              "sq", dns=self.dns)
        return self.start_proxy(config, "client.json", ports=[mix]), mix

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
        mark = client.mark()
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait(), 0)
        server = self.start_server()
        self.assert_all_served_within(self.fetch_at_once(mix, 10), 2.0)
        client.wait_for_line("exists connection closed: connection closed by peer: code 263", timeout=1, after=mark)

        # A crash closes nothing: the new run answers the old connection's packets with a
        # stateless reset, and the client drops it at once.
        mark = client.mark()
        server.stop()
        server = self.start_server()
        r = self.fetch(mix, max_time=10)  # on the dead connection: it may fail, but never hangs
        self.assertLess(float(r.stdout or 0), 2.0, r.stderr)
        client.wait_for_line("stateless reset", timeout=5, after=mark)
        self.assert_all_served_within(self.fetch_at_once(mix, 10), 2.0)

    def capture_initial(self):
        """The first datagram of a real client's handshake, caught by a socket that answers none."""
        catcher = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(catcher.close)
        catcher.bind(("127.0.0.1", 0))
        catcher.settimeout(15)
        client, mix = self.start_client(port=catcher.getsockname()[1])
        threading.Thread(target=self.fetch, args=(mix,), kwargs={"max_time": 3}, daemon=True).start()
        first, _ = catcher.recvfrom(65535)
        client.stop()
        initial = Initial(first)
        self.assertEqual(initial.sealed(first[6:6 + initial.dcidlen]), first)  # the sealing is right
        return initial

    def test_a_flood_of_initials_keeps_the_server_bounded_and_serving(self):
        initial = self.capture_initial()
        server = self.start_server()
        client, mix = self.start_client()
        late, late_mix = self.start_client()  # its first handshake comes in the middle of the flood
        self.assert_fetches(mix, "mb.bin")
        before = vm_rss_kib(server.proc.pid)
        peak = [before]
        served = []
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], vm_rss_kib(server.proc.pid))
                time.sleep(0.02)

        def fetch_during():
            served.append(self.fetch(mix, "mb.bin", max_time=10))
            served.append(self.fetch(late_mix, "mb.bin", max_time=10))

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        fetcher = None
        rng = random.Random(3)
        socks = []
        started = time.monotonic()
        try:
            for n in range(FLOOD):
                if n % 100 == 0:
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # a new source port
                    socks.append(s)
                s.sendto(initial.sealed(rng.getrandbits(8 * initial.dcidlen).to_bytes(initial.dcidlen, "big")),
                         ("127.0.0.1", self.sq_port))
                if n == FLOOD // 4:
                    fetcher = threading.Thread(target=fetch_during)
                    fetcher.start()
                if n % 1000 == 0:
                    time.sleep(0.01)
            fetcher.join(timeout=30)
        finally:
            done.set()
            watcher.join(timeout=5)
            for s in socks:
                s.close()
        self.assertEqual(len(served), 2)
        for r in served:
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertLess(float(r.stdout), 2.0)
        self.assertLess(peak[0] - before, 60 * 1024, f"from {before} KiB to {peak[0]} KiB")
        # What the handshakes that never finish held is given back once they time out.
        wait_until(lambda: vm_rss_kib(server.proc.pid) <= before + 16 * 1024, "the server's memory given back",
                   timeout=20, interval=0.2, fail=False)
        self.assertLess(vm_rss_kib(server.proc.pid), before + 16 * 1024)
        self.assert_fetches(mix)
        # The attempts that never finished end by their timeout, many at once: the log shows a
        # few a second and says how many more there were, so real errors stay in it.
        server.wait_for_line(r'\d+ more "incoming quit" lines left out', timeout=30)
        seconds = time.monotonic() - started
        written = server.count("incoming quit: ")
        left_out = sum(int(m.group(1)) for line in server.output()
                       for m in [re.search(r'(\d+) more "incoming quit" lines left out', line)] if m)
        self.assertGreater(left_out, 0)
        self.assertLessEqual(written, 5 * (math.ceil(seconds) + 1), f"{written} lines in {seconds:.1f} s")
        print(f"server resident: {before} KiB before, {peak[0]} KiB at most, "
              f"{vm_rss_kib(server.proc.pid)} KiB after", flush=True)


FLOOD = 20000


if __name__ == "__main__":
    main()
