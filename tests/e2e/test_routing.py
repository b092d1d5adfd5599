"""Connections through korvane's SOCKS5 inbounds are routed by domain, suffix, CIDR, port range,
inbound tag and mode, and a DNS query over SOCKS5 UDP is matched by the name it asks for while it
still reaches the server it was sent to. Peers: dnsmasq, python3 web servers and curl, all on
loopback."""

import re
import socket
import struct
import subprocess

from harness import E2ETest, free_port, main, socks5_udp_associate, wait_for_port


def dns_query(name, qid=0x4242):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\x00" + struct.pack("!HH", 1, 1)


class Routing(E2ETest):
    def setUp(self):
        super().setUp()
        with open(self.path("hello.txt"), "w") as f:
            f.write("hello through korvane\n")
        self.dns_port = self.dnsmasq("exact.test", "suffix.test", "other.test")
        # One web server per road that needs an address or a port of its own.
        self.web = {}
        for name, host in (("main", "127.0.0.1"), ("cidr", "127.0.0.2"), ("range", "127.0.0.1")):
            port = free_port(host)
            self.peer(["python3", "-m", "http.server", "--bind", host, str(port), "--directory", self.dir],
                      port=port, host=host)
            self.web[name] = (host, port)

    def start_korvane(self):
        self.socks, self.socks2 = free_port(), free_port()
        rng = self.web["range"][1]
        self.write_config({
            "inbounds": {
                "s": {"type": "socks5", "address": "127.0.0.1", "port": self.socks},
                "s2": {"type": "socks5", "address": "127.0.0.1", "port": self.socks2},
            },
            "outbounds": {
                "servers": {
                    "direct": {"type": "direct"},
                    "d2": {"type": "direct"},
                    # Nothing listens there: a connection routed to it fails.
                    "dead": {"type": "socks5", "address": "127.0.0.1", "port": free_port()},
                },
                "final_outbound": "direct",
            },
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": self.dns_port,
                                          "outbound": "direct"}},
                    "default_server": "local"},
            "router": {
                "mode": "proxy",
                "rules": [
                    {"mode": ["direct"], "domain_suffix": [".test"], "outbound": "dead"},
                    {"domain": ["exact.test"], "outbound": "d2"},
                    {"domain_suffix": ["suffix.test"], "outbound": "d2"},
                    {"ip_cidr": ["127.0.0.2/32"], "outbound": "d2"},
                    {"port_range": [f" {rng} - {rng} "], "outbound": "d2"},
                    {"inbounds": ["s2"], "outbound": "d2"},
                    {"mode": ["Proxy"], "protocol": ["dns"], "domain": ["exact.test"], "outbound": "d2"},
                ],
            },
            "observe": {"enabled": True, "log_interval": 1},
            "log": {"level": "info", "color": False},
        })
        k = self.korvane("-c", "config.json")
        k.wait_for_line("Init ok", timeout=20)
        for port in (self.socks, self.socks2):
            wait_for_port(port)
        return k

    def curl(self, inbound_port, host, port):
        r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "60",
                            "--socks5-hostname", f"127.0.0.1:{inbound_port}", f"http://{host}:{port}/hello.txt"],
                           capture_output=True, text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "hello through korvane\n")

    def test_rules_pick_the_outbound(self):
        k = self.start_korvane()
        web = self.web["main"][1]
        cidr_host, cidr_port = self.web["cidr"]
        rng = self.web["range"][1]
        roads = [
            (self.socks, "exact.test", web, f"matched rule #1 to exact.test:{web} for d2."),
            (self.socks, "a.suffix.test", web, f"matched rule #2 to a.suffix.test:{web} for d2."),
            (self.socks, cidr_host, cidr_port, f"matched rule #3 to {cidr_host}:{cidr_port} for d2."),
            (self.socks, "other.test", rng, f"matched rule #4 to other.test:{rng} for d2."),
            (self.socks2, "other.test", web, f"matched rule #5 to other.test:{web} for d2."),
            (self.socks, "other.test", web,
             f"no rule matched, using default outbound [direct] for [other.test:{web}]."),
        ]
        for inbound, host, port, line in roads:
            with self.subTest(host=host, port=port):
                mark = k.mark()
                self.curl(inbound, host, port)
                k.wait_for_line(re.escape(line), after=mark)
                k.wait_for_line(r"Stream closed\. Upload: \d+ B Download: \d+", after=mark)
        # The periodic report lists the inbounds, with no connection left open: a report made
        # after the last one closed, not one from while they were open.
        mark = k.mark()
        k.wait_for_line(r"\[s\(socks5\)\]: TCP: 0, UDP: \d+, Up: \d", timeout=10, after=mark)

    def test_dns_query_is_matched_by_name_and_reaches_its_server(self):
        k = self.start_korvane()
        control, relay = socks5_udp_associate(self.socks)
        self.addCleanup(control.close)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        u.settimeout(10)
        self.addCleanup(u.close)
        head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", self.dns_port)
        mark = k.mark()
        u.sendto(head + dns_query("exact.test"), relay)
        data, _ = u.recvfrom(65535)
        # The answer comes from dnsmasq, presented as sent by the address the query went to.
        self.assertEqual(data[:10], head)
        answer = data[10:]
        self.assertEqual(answer[:2], b"\x42\x42")
        self.assertTrue(answer.endswith(socket.inet_aton("127.0.0.1")), answer)
        for line in ("Sniffed DNS domain: exact.test type: TYPE(A)",
                     f"matched rule #6 to 127.0.0.1:{self.dns_port} for d2.",
                     f"New UDP session: 127.0.0.1:{u.getsockname()[1]} -> 127.0.0.1:{self.dns_port}"):
            k.wait_for_line(re.escape(line), after=mark)


if __name__ == "__main__":
    main()
