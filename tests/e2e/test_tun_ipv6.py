"""IPv6 and TUN mode's default MTU, inside network namespaces the test makes: the client
namespace holds korvane and the client programs and has its IPv4 and IPv6 default routes through
the "other link" to an uplink namespace, where a sniffer tells every IPv6 packet that arrives. A
packet seen there went around the tunnel. korvane's own direct sockets are bound to a third link
to the server namespace (policy routing sends only them that way), so none of them is seen.

With the default `mtu` (1208) IPv6 is carried at 1280 and IPv4 held to 1208; with `block_ipv6`
IPv6 is refused with ICMPv6 errors; on a device that cannot carry IPv6 the IPv6 split routes are
unreachable ones. In every case nothing reaches the other link while korvane runs, and the same
send does once it has stopped."""

import os
import re
import signal
import sys
import unittest

from harness import KORVANE_BIN, E2ETest, main, namespaces_usable

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tun_peer.py")
TUN = "kv6tun0"
HOST4, HOST6, PORT = "10.78.0.1", "fd99::1", 7000
ROUTED = r"Global routing via TUN enabled \(0.0.0.0/1, 128.0.0.0/1\)\."

SKIP = namespaces_usable()


@unittest.skipIf(SKIP, SKIP or "")
class TunIpv6Test(E2ETest):
    def setUp(self):
        super().setUp()
        pid = os.getpid()
        self.client_ns, self.uplink_ns, self.server_ns = f"kv6c{pid}", f"kv6u{pid}", f"kv6s{pid}"
        for ns in (self.client_ns, self.uplink_ns, self.server_ns):
            self.make_namespace(ns)
        # The other link: both default routes, which traffic around the tunnel would take.
        self.veth(self.client_ns, "kv6r0", self.uplink_ns, "kv6u0", "10.81.0")
        self.in_ns(self.client_ns, "ip", "-6", "addr", "add", "fd81::1/64", "dev", "kv6r0", "nodad")
        self.in_ns(self.uplink_ns, "ip", "-6", "addr", "add", "fd81::2/64", "dev", "kv6u0", "nodad")
        self.client("ip", "route", "add", "default", "via", "10.81.0.2", "dev", "kv6r0")
        self.client("ip", "-6", "route", "add", "default", "via", "fd81::2", "dev", "kv6r0")
        # What arrives there is dropped without an answer: no ICMP error that looks like a refusal.
        self.in_ns(self.uplink_ns, "ip", "route", "add", "blackhole", f"{HOST4}/32")
        self.in_ns(self.uplink_ns, "ip", "-6", "route", "add", "blackhole", f"{HOST6}/128")
        # korvane's own road to the servers: only sockets bound to kv6x0 look at table 100.
        self.veth(self.client_ns, "kv6x0", self.server_ns, "kv6y0", "10.82.0")
        self.in_ns(self.client_ns, "ip", "-6", "addr", "add", "fd82::1/64", "dev", "kv6x0", "nodad")
        self.in_ns(self.server_ns, "ip", "-6", "addr", "add", "fd82::2/64", "dev", "kv6y0", "nodad")
        for family, gateway in (("-4", "10.82.0.2"), ("-6", "fd82::2")):
            self.client("ip", family, "route", "add", "default", "via", gateway, "dev", "kv6x0", "table", "100")
            self.client("ip", family, "rule", "add", "oif", "kv6x0", "table", "100")
        self.in_ns(self.server_ns, "ip", "addr", "add", f"{HOST4}/32", "dev", "lo")
        self.in_ns(self.server_ns, "ip", "-6", "addr", "add", f"{HOST6}/128", "dev", "lo")

        servers = self.start(["ip", "netns", "exec", self.server_ns, sys.executable, PEER, "echo", str(PORT),
                              HOST4, HOST6])
        servers.wait_for_line("serving", timeout=10)
        self.sniffer = self.start(["ip", "netns", "exec", self.uplink_ns, sys.executable, PEER, "sniff", "kv6u0",
                                   "200"])
        self.sniffer.wait_for_line("sniffing", timeout=10)

    def client(self, *argv, check=True, timeout=60):
        return self.in_ns(self.client_ns, *argv, check=check, timeout=timeout)

    def peer_client(self, *args):
        r = self.client(sys.executable, PEER, *args, check=False, timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "\n".join(self.k.output()[-30:]))
        return r.stdout

    def start_core(self, block_ipv6=False):
        # No `mtu`: the default.
        self.write_config({
            "inbounds": {"tun": {"type": "tun", "tun_name": TUN, "tun_address": ["10.0.0.1/24", "fd00::1/64"],
                                 "auto_route": True, "block_ipv6": block_ipv6}},
            "outbounds": {"servers": {"direct": {"type": "direct", "bind_interface": "kv6x0"}},
                          "final_outbound": "direct"},
            "dns": {"servers": {"local": {"type": "udp", "address": "10.82.0.2", "port": 53, "outbound": "direct"}},
                    "default_server": "local"},
            "router": {"mode": "rule", "rules": []},
            "log": {"level": "info", "color": False},
        })
        env = dict(os.environ)
        env.pop("KORVANE_LOG", None)
        self.k = self.start(["ip", "netns", "exec", self.client_ns, KORVANE_BIN, "-c", "config.json"], env=env)
        self.k.wait_for_line("Init ok", timeout=20)
        self.k.wait_for_line(ROUTED, timeout=20)
        return self.k

    def stop_core(self):
        self.k.signal(signal.SIGINT)
        self.assertEqual(self.k.wait(timeout=20), 0, "\n".join(self.k.output()))

    def routes(self, *argv):
        return self.client("ip", *argv, "route", "show").stdout

    def assert_nothing_went_around_then_the_same_send_does(self):
        # korvane has stopped and taken its routes: the uplink's default route now carries IPv6.
        leaked = [l for l in self.sniffer.output() if l.startswith("ipv6 ")]
        self.assertEqual(leaked, [], "\n".join(self.k.output()[-40:]))
        self.assertNotIn("::/1", self.routes("-6"))
        self.client(sys.executable, "-c", f"import socket; socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)"
                                          f".sendto(b'x', ({HOST6!r}, {PORT}))")
        self.sniffer.wait_for_line(rf"^ipv6 fd81::1 > {HOST6} next header 17 ", timeout=10)

    def assert_ipv4_held_to_the_mtu(self):
        self.assertEqual(self.client("cat", f"/sys/class/net/{TUN}/mtu").stdout.strip(), "1280")
        for route in (self.client("ip", "route", "get", HOST4).stdout,
                      self.client("ip", "route", "show", "10.0.0.0/24").stdout):
            self.assertIn(f"dev {TUN}", route)
            self.assertIn("mtu 1208", route)
        self.assertEqual(self.peer_client("pmtu", HOST4, str(PORT)).strip(), "mtu 1208")
        self.assertEqual(self.peer_client("pmtu", HOST6, str(PORT)).strip(), "mtu 1280")
        self.assertIn("ok 3", self.peer_client("many", HOST4, str(PORT), "3"))

    def test_udp_datagrams_in_many_fragments_reach_their_server_and_come_back(self):
        # The system cuts each into up to 56 fragments (IPv4 held to 1208, IPv6 at 1280), more than
        # the user-space stack puts together itself; the replies leave the stack cut the same way.
        # Over IPv6 the stack's own packets stop at 65,535 bytes with their header, so a reply of
        # 65,507 could not leave it.
        k = self.start_core()
        self.assertIn("ok big", self.peer_client("udp-big", HOST4, str(PORT), "9000", "16000", "65000", "65507"))
        self.assertIn("ok big", self.peer_client("udp-big", HOST6, str(PORT), "9000", "16000", "65000", "65487"))
        self.assertEqual(k.count("lost:"), 0, "\n".join(k.output()[-30:]))

    def test_ipv6_is_carried_at_1280_beside_ipv4_at_the_default_mtu(self):
        k = self.start_core()
        for dest in ("::/1", "8000::/1"):
            self.assertIn(f"{dest} dev {TUN} ", self.routes("-6"))
        self.assertIn(f"dev {TUN}", self.client("ip", "-6", "route", "get", HOST6).stdout)
        self.assertIn("ok 5", self.peer_client("many", HOST6, str(PORT), "5"))
        self.assertIn("ok udp", self.peer_client("udp", HOST6, str(PORT)))
        self.assert_ipv4_held_to_the_mtu()

        k.wait_for_line(rf"TUN TCP connection from \[fd00::1\]:.* to {re.escape(f'[{HOST6}]:{PORT}')}")
        k.wait_for_line(rf"New UDP session: \[fd00::1\]:.*{re.escape(f'[{HOST6}]:{PORT}')}")
        self.stop_core()
        self.assert_nothing_went_around_then_the_same_send_does()

    def test_block_ipv6_refuses_ipv6_at_the_default_mtu(self):
        k = self.start_core(block_ipv6=True)
        self.assertIn("unreachable E", self.peer_client("v6", HOST6, str(PORT)))
        self.assertIn("unreachable E", self.peer_client("udp-refused", HOST6, str(PORT)))
        self.assert_ipv4_held_to_the_mtu()
        self.assertFalse([l for l in k.output() if HOST6 in l], k.output())
        self.stop_core()
        self.assert_nothing_went_around_then_the_same_send_does()

    def test_a_device_without_ipv6_refuses_it_by_routes_that_the_next_start_takes_away(self):
        # New links of the client namespace get no IPv6; the other link has it already.
        self.client("sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1")
        self.start_core()
        for dest in ("::/1", "8000::/1"):
            self.assertIn(f"unreachable {dest} ", self.routes("-6"))
        self.assertIn("unreachable E", self.peer_client("v6", HOST6, str(PORT)))
        self.assertIn("unreachable E", self.peer_client("udp-refused", HOST6, str(PORT)))
        self.assertIn("ok 3", self.peer_client("many", HOST4, str(PORT), "3"))

        # The unreachable routes are no device routes: they outlive a run killed with its device.
        self.k.signal(signal.SIGKILL)
        self.k.wait(timeout=20)
        self.assertNotEqual(self.client("ip", "link", "show", TUN, check=False).returncode, 0)
        self.assertIn("unreachable ::/1 ", self.routes("-6"))
        # The next start takes them away: its device has IPv6 and carries it.
        self.client("sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=0")
        k = self.start_core()
        self.assert_lines_in_order(k.output(), ["Removed the unreachable IPv6 routes a previous run left",
                                                f"adding route to destination ::/1 iface {TUN}"])
        self.assertIn(f"::/1 dev {TUN} ", self.routes("-6"))
        self.assertNotIn("unreachable", self.routes("-6"))
        self.assertIn("ok 3", self.peer_client("many", HOST6, str(PORT), "3"))
        self.stop_core()
        self.assert_nothing_went_around_then_the_same_send_does()

if __name__ == "__main__":
    main()
