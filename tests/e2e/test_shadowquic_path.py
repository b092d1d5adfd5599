"""ShadowQUIC over a narrow, slow link: two network namespaces made here, joined by a veth pair
with an MTU of 1350 bytes and a rate limit each way whose short queue drops what overflows it.
korvane's QUIC packets carry the don't-fragment bit, so path-MTU discovery finds what the link
takes (no IP fragments are made), and the outbound's path figures report that size and the
packets lost on the way."""

import os
import re
import shutil
import sys
import unittest

from harness import (HASHING_WEB_SERVER, KORVANE_BIN, E2ETest, main, namespaces_usable, run, wait_until,
                     write_random_file)

SKIP = namespaces_usable() or (None if shutil.which("tc") else "needs tc for a slow link")

LINK_MTU = 1350
# The largest UDP payload an IPv4 packet of the link holds.
LINK_PAYLOAD = LINK_MTU - 20 - 8
SERVER = "10.215.0.2"
WEB_PORT, SQ_PORT, MIX_PORT = 8080, 4433, 1080
DNS = {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": 53, "outbound": "direct"}},
       "default_server": "local"}
STATS = re.compile(r"lost_packets: (\d+), sent_packets: (\d+), rtt: [^,]+, mtu: (\d+)")


def fragments_made(ns):
    """IPv4 fragments the namespace's stack has made (FragCreates of /proc/net/snmp)."""
    lines = [line.split() for line in run("ip", "netns", "exec", ns, "cat", "/proc/net/snmp").stdout.splitlines()
             if line.startswith("Ip:")]
    return int(lines[1][lines[0].index("FragCreates")])


@unittest.skipIf(SKIP, SKIP or "")
class ShadowQuicNarrowLink(E2ETest):
    def setUp(self):
        super().setUp()
        self.cns, self.sns = f"kvqc{os.getpid()}", f"kvqs{os.getpid()}"
        for ns in (self.cns, self.sns):
            self.make_namespace(ns)
        self.veth(self.cns, "kvqc0", self.sns, "kvqs0", "10.215.0")
        for ns, dev in ((self.cns, "kvqc0"), (self.sns, "kvqs0")):
            self.in_ns(ns, "ip", "link", "set", dev, "mtu", str(LINK_MTU))
            # A queue of a few packets: a sender faster than the rate loses what overflows it.
            r = self.in_ns(ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "40mbit", "burst", "20kb",
                           "limit", "30kb", check=False)
            if r.returncode != 0:
                self.skipTest("no token-bucket queue in this kernel: " + r.stderr.strip())

    def in_ns_proc(self, ns, *argv):
        return self.start(["ip", "netns", "exec", ns, *argv])

    def wait_port_in(self, ns, port):
        probe = f"import socket; socket.create_connection(('127.0.0.1', {port}), timeout=1).close()"
        wait_until(lambda: self.in_ns(ns, sys.executable, "-c", probe, check=False).returncode == 0,
                   f"a listener on port {port} in {ns}", timeout=30, interval=0, tries=100)

    def curl(self, *args):
        return self.in_ns(self.cns, "curl", "-sS", "--fail", "--max-time", "60", "-x", f"socks5h://127.0.0.1:{MIX_PORT}",
                          *args, check=False, timeout=90)

    def test_path_mtu_is_what_the_link_takes_and_losses_are_counted(self):
        www = self.path("www")
        os.mkdir(www)
        with open(os.path.join(www, "small.txt"), "w") as f:
            f.write("over a narrow link\n")
        blob = self.path("blob")
        want = write_random_file(blob, 8 << 20)
        self.in_ns_proc(self.sns, sys.executable, "-c", HASHING_WEB_SERVER, str(WEB_PORT), www)
        self.wait_port_in(self.sns, WEB_PORT)
        self.write_config({
            "inbounds": {"sqin": {"type": "shadowquic", "address": SERVER, "port": SQ_PORT,
                                  "username": "u", "password": "p"}},
            "outbounds": {"servers": {"direct": {"type": "direct"}}},
            "dns": DNS, "router": {"rules": []}, "log": {"level": "info", "color": False},
        }, "server.json")
        self.write_config({
            "inbounds": {"m": {"type": "mix", "address": "127.0.0.1", "port": MIX_PORT}},
            "outbounds": {"servers": {"sq": {"type": "shadowquic", "address": SERVER, "port": SQ_PORT,
                                             "username": "u", "password": "p",
                                             "tls": {"enable": True, "insecure": True}},
                                      "direct": {"type": "direct"}},
                          "final_outbound": "sq"},
            "dns": DNS, "router": {"rules": []}, "log": {"level": "info", "color": False},
        }, "client.json")
        server = self.in_ns_proc(self.sns, KORVANE_BIN, "-c", "server.json")
        server.wait_for_line("ShadowQuic inbound listening on", timeout=20)
        client = self.in_ns_proc(self.cns, KORVANE_BIN, "-c", "client.json")
        client.wait_for_line("Init ok", timeout=20)
        self.wait_port_in(self.cns, MIX_PORT)
        fragments_before = fragments_made(self.cns) + fragments_made(self.sns)

        # The client sends the bulk, so its own packets are lost, and its figures count them.
        r = self.curl("-T", blob, f"http://127.0.0.1:{WEB_PORT}/up")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), want)
        r = self.curl("-o", self.path("down"), f"http://127.0.0.1:{WEB_PORT}/small.txt")
        self.assertEqual(r.returncode, 0, r.stderr)

        # Discovery probes on its own timers: each request logs the figures as they are then.
        figures = None
        for _ in range(60):
            mark = client.mark()
            r = self.curl(f"http://127.0.0.1:{WEB_PORT}/small.txt")
            self.assertEqual(r.returncode, 0, r.stderr)
            # The outbound logs its figures as it opens the request's stream.
            figures = tuple(map(int, STATS.search(client.wait_for_line(STATS.pattern, after=mark)).groups()))
            lost, sent, mtu = figures
            if lost > 0 and 1200 < mtu:
                break
        lost, sent, mtu = figures
        self.assertGreater(lost, 0, client.output()[-5:])
        self.assertLessEqual(lost, sent)
        self.assertGreater(mtu, 1200, "discovery found nothing above QUIC's minimum")
        self.assertLessEqual(mtu, LINK_PAYLOAD, "a size the link cannot carry in one piece")
        self.assertEqual(fragments_made(self.cns) + fragments_made(self.sns), fragments_before)


if __name__ == "__main__":
    main()
