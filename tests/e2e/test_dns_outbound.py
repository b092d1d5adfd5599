"""The DNS outbound answers every query of a flow, as a stub resolver sends them: A and AAAA back to
back on one UDP flow (a SOCKS5 UDP association here), once through a FakeIP server and once
forwarded to a plain upstream (dnsmasq on 127.0.0.1). Every flow still ends itself once answered,
long before the inbound's idle timeout."""

import random
import socket
import struct
import time

from harness import E2ETest, free_port, main, socks5_udp_associate, wait_for_port

PAIRS = 100
IDLE_TIMEOUT = 60
FAKE_RESOLVER = "127.0.0.53"   # routed to the FakeIP server's outbound; nothing listens there
PLAIN_RESOLVER = "127.0.0.54"  # routed to the outbound of the plain server


def query(name, qtype, qid):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\x00" + struct.pack("!HH", qtype, 1)


def socks5_udp(dst, payload):
    return b"\x00\x00\x00\x01" + socket.inet_aton(dst) + struct.pack("!H", 53) + payload


class DnsOutboundFlows(E2ETest):
    def start_korvane(self):
        upstream = self.dnsmasq("pair.test")
        self.socks_port = free_port()
        self.write_config({
            "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": self.socks_port,
                               "idle_timeout": IDLE_TIMEOUT}},
            "outbounds": {"servers": {"direct": {"type": "direct"},
                                      "fake-out": {"type": "dns", "dns": "fake"},
                                      "plain-out": {"type": "dns", "dns": "up"}},
                          "final_outbound": "direct"},
            "dns": {"servers": {"fake": {"type": "fakeip", "cache": "c"},
                                "up": {"type": "udp", "address": "127.0.0.1", "port": upstream,
                                       "outbound": "direct"}},
                    "default_server": "up"},
            "cache": {"c": {"memory_size": 1000}},
            "router": {"mode": "rule", "rules": [
                {"ip_cidr": [f"{FAKE_RESOLVER}/32"], "outbound": "fake-out"},
                {"ip_cidr": [f"{PLAIN_RESOLVER}/32"], "outbound": "plain-out"}]},
            "log": {"level": "info", "color": False},
        })
        k = self.korvane("-c", "config.json")
        k.wait_for_line("Init ok", timeout=20)
        wait_for_port(self.socks_port)
        return k

    def pair(self, resolver, n):
        """One association, one flow: A and AAAA sent back to back; gives the ids answered."""
        control, relay = socks5_udp_associate(self.socks_port)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(3)
        ids = {random.randrange(1, 0xFFFF) for _ in range(2)}
        while len(ids) < 2:
            ids.add(random.randrange(1, 0xFFFF))
        a, aaaa = sorted(ids)
        u.sendto(socks5_udp(resolver, query(f"n{n}.pair.test", 1, a)), relay)
        u.sendto(socks5_udp(resolver, query(f"n{n}.pair.test", 28, aaaa)), relay)
        answered = set()
        try:
            while len(answered) < 2:
                data = u.recv(2048)
                answered.add(struct.unpack("!H", data[10:12])[0])
        except socket.timeout:
            pass
        u.close()
        return control, answered == ids

    def test_every_a_and_aaaa_pair_on_one_flow_is_answered_and_the_flows_end_themselves(self):
        k = self.start_korvane()
        started = time.monotonic()
        controls = []
        lost = {}
        for resolver in (FAKE_RESOLVER, PLAIN_RESOLVER):
            for n in range(PAIRS):
                control, whole = self.pair(resolver, n)
                controls.append(control)
                if not whole:
                    lost.setdefault(resolver, []).append(n)
        try:
            self.assertEqual(lost, {}, "pairs with an answer missing, by resolver")
            # The associations stay open: each flow must end on its own, not with its association.
            k.wait_for_count("UDP session Closed", 2 * PAIRS, timeout=20)
            self.assertLess(time.monotonic() - started, IDLE_TIMEOUT / 2)
            self.assertFalse([l for l in k.output() if "idle timeout" in l])
        finally:
            for c in controls:
                c.close()


if __name__ == "__main__":
    main()
