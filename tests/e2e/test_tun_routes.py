"""TUN mode's auto_route end to end, inside network namespaces the test makes: the split routes
appear on the TUN device and go again however korvane stops (SIGINT, the control API's /quit, a
start that fails after the first routes went in), and the namespace's own resolv.conf gets the
fallback DNS server while its servers are private and is given back byte for byte.

The TUN device is a persistent one the test makes and korvane adopts (`tun_fd`): it outlives
korvane, so routes that were not taken away would still be there to see."""

import json
import os
import re
import signal
import sys
import unittest

from harness import KORVANE_BIN, NETNS_RESOLV_CONF, E2ETest, main, namespaces_usable, netns_resolv_conf_path

TUN = "kvtp0"
TUN_FD = 9
API_PORT = 9097
SPLIT_V4 = ("0.0.0.0/1", "128.0.0.0/1")
SPLIT_V6 = ("::/1", "8000::/1")
OVERRIDDEN = NETNS_RESOLV_CONF.replace("nameserver 10.77.0.53\n", "nameserver 8.8.8.8\n")
PUBLIC_RESOLV_CONF = "nameserver 10.79.0.2\nnameserver 9.9.9.9\n"

# Opens the persistent TUN device named by argv[1] as descriptor TUN_FD, then becomes korvane.
ADOPT = f"""
import fcntl, os, struct, sys
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", sys.argv[1].encode(), 0x0001 | 0x1000))  # TUNSETIFF, IFF_TUN | IFF_NO_PI
os.dup2(fd, {TUN_FD}, inheritable=True)
os.execv(sys.argv[2], sys.argv[2:])
"""

# One ICMP echo request to argv[1] over a raw socket; exits 0 once its reply came back.
PING = """
import socket, struct, sys, time
def checksum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    return ~(s + (s >> 16)) & 0xffff
body = struct.pack("!HH", 0x4b56, 1) + b"korvane!"
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.settimeout(5)
s.sendto(struct.pack("!BBH", 8, 0, checksum(struct.pack("!BBH", 8, 0, 0) + body)) + body, (sys.argv[1], 0))
deadline = time.monotonic() + 5
while time.monotonic() < deadline:
    data, (src, _) = s.recvfrom(2048)
    reply = data[(data[0] & 15) * 4:]
    if src == sys.argv[1] and reply[0] == 0 and reply[4:8] == body[:4]:
        sys.exit(0)
sys.exit(1)
"""

SKIP = namespaces_usable()
# The first set-up runs in the TUN inbound's start task and may end after "Init ok": its last line
# says the routes (and the DNS before them) are in place.
ROUTED = r"Global routing via TUN enabled \(0.0.0.0/1, 128.0.0.0/1\)\."


@unittest.skipIf(SKIP, SKIP or "")
class TunRoutesTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.client_ns = f"kvrc{os.getpid()}"
        self.uplink_ns = f"kvru{os.getpid()}"

    def start_core(self, resolv_conf=NETNS_RESOLV_CONF, tun_v6="fd00::1/64", own_device=False):
        self.prepare(resolv_conf, tun_v6, own_device)
        return self.launch(own_device)

    def prepare(self, resolv_conf=NETNS_RESOLV_CONF, tun_v6="fd00::1/64", own_device=False):
        for ns in (self.client_ns, self.uplink_ns):
            self.make_namespace(ns, resolv_conf)
        self.veth(self.client_ns, "kvr0", self.uplink_ns, "kvu0", "10.79.0")
        self.client("ip", "route", "add", "default", "via", "10.79.0.2", "dev", "kvr0")
        tun = {"type": "tun", "tun_address": ["10.0.0.1/24", "fd00::1/64"], "auto_route": True}
        if own_device:
            tun["tun_name"] = TUN
        else:
            self.client("ip", "tuntap", "add", "dev", TUN, "mode", "tun")
            self.client("ip", "addr", "add", "10.0.0.1/24", "dev", TUN)
            self.client("ip", "-6", "addr", "add", tun_v6, "dev", TUN, "nodad")
            tun["tun_fd"] = TUN_FD
        self.write_config({
            "inbounds": {"tun": tun},
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            "router": {"mode": "rule", "rules": []},
            "dns": {"servers": {"uplink": {"type": "udp", "address": "10.79.0.2", "port": 53, "outbound": "direct"}},
                    "default_server": "uplink"},
            "observe": {"enabled": True},
            "api": {"address": "127.0.0.1", "port": API_PORT, "password": ""},
            "log": {"level": "info", "color": False},
        })

    def launch(self, own_device=False):
        env = dict(os.environ)
        env.pop("KORVANE_LOG", None)
        adopt = [] if own_device else [sys.executable, "-c", ADOPT, TUN]
        return self.start(["ip", "netns", "exec", self.client_ns, *adopt, KORVANE_BIN, "-c", "config.json"], env=env)

    def client(self, *argv, check=True):
        return self.in_ns(self.client_ns, *argv, check=check)

    def wait_routed(self, k):
        k.wait_for_line("Init ok", timeout=20)
        k.wait_for_line(ROUTED, timeout=20)

    def split_routes(self):
        v4 = self.client("ip", "route", "show", "dev", TUN).stdout
        v6 = self.client("ip", "-6", "route", "show", "dev", TUN).stdout
        return [r for r in SPLIT_V4 if f"{r} " in v4] + [r for r in SPLIT_V6 if f"{r} " in v6]

    def resolv_conf(self):
        with open(netns_resolv_conf_path(self.client_ns), "rb") as f:
            return f.read().decode()

    def assert_given_back(self, k, resolv_conf):
        # The device outlives korvane; the routes korvane added must not.
        self.client("ip", "link", "show", TUN)
        self.assertEqual(self.split_routes(), [], "\n".join(k.output()))
        self.assertEqual(self.resolv_conf(), resolv_conf)

    def test_routes_and_dns_are_set_and_given_back_on_sigint(self):
        k = self.start_core()
        self.wait_routed(k)
        self.assertEqual(self.split_routes(), list(SPLIT_V4 + SPLIT_V6))
        self.assertIn("src 10.0.0.1", self.client("ip", "route", "show", "0.0.0.0/1").stdout)
        self.assertEqual(self.resolv_conf(), OVERRIDDEN)

        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
        self.assert_given_back(k, NETNS_RESOLV_CONF)
        self.assert_lines_in_order(k.output(), [
            "Default iface DNS overridden to 8.8.8.8 for  (kvr0 ", "Enbaled TUN interface: kvtp0",
            "Global routing via TUN enabled (0.0.0.0/1, 128.0.0.0/1).", "Stopping inbound listeners...",
            "Network monitor task aborted.", "Restoring original routing.",
            "deleting route to destination 8000::/1 iface kvtp0", "Restored DNS for  (kvr0 ", "All Exited."])
        self.assertFalse([l for l in k.output() if "ended with an exception" in l], k.output())
        # The uplink never changed: one set-up for the start.
        self.assertEqual(sum("reconfiguring routes" in l for l in k.output()), 1, k.output())

    def test_public_dns_stays_and_routes_go_on_api_quit(self):
        k = self.start_core(PUBLIC_RESOLV_CONF)
        self.wait_routed(k)
        self.assertEqual(self.split_routes(), list(SPLIT_V4 + SPLIT_V6))
        self.assertEqual(self.resolv_conf(), PUBLIC_RESOLV_CONF)
        k.wait_for_line(r"Default iface DNS looks public, no override needed: \[10.79.0.2, 9.9.9.9\]")

        r = self.client("curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{API_PORT}/quit", check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
        self.assert_given_back(k, PUBLIC_RESOLV_CONF)
        self.assert_lines_in_order(k.output(), ["Received API shutdown signal, shutting down...",
                                                "Restoring original routing.", "All Exited."])

    def test_a_start_that_fails_after_the_first_routes_leaves_nothing_behind(self):
        # The device holds another IPv6 address than the configured one, which the kernel then
        # refuses as the source of ::/1: that fails after the two IPv4 routes went in.
        k = self.start_core(tun_v6="fd00::2/64")
        self.assertEqual(k.wait(timeout=20), 1, "\n".join(k.output()))
        self.assert_given_back(k, NETNS_RESOLV_CONF)
        # The log's own order; the fatal line's copy on standard error is read by another thread.
        self.assert_lines_in_order(k.output("out"), [
            "adding route to destination 128.0.0.0/1 iface kvtp0", "failed to add route to destination ::/1 iface kvtp0",
            "deleting route to destination 128.0.0.0/1 iface kvtp0", "deleting route to destination 0.0.0.0/1 iface kvtp0",
            "Restored DNS for  (kvr0 ", "Inbound 'tun' error: failed to try_add_tun_route"])

    def test_the_device_korvane_makes_at_the_default_mtu_gets_the_ipv6_routes_too(self):
        # The default MTU of 1208 is below IPv6's minimum: the link has 1280, IPv4 is held to 1208.
        k = self.start_core(own_device=True)
        self.wait_routed(k)
        self.assertEqual(self.split_routes(), list(SPLIT_V4 + SPLIT_V6))
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
        self.assertEqual(self.resolv_conf(), NETNS_RESOLV_CONF)


    def test_a_run_killed_during_auto_route_is_put_right_by_the_next_start_once(self):
        restore_file = self.path("config.json.korvane-restore.json")
        k = self.start_core()
        self.wait_routed(k)
        self.assertEqual(self.resolv_conf(), OVERRIDDEN)
        k.signal(signal.SIGKILL)
        k.wait(timeout=20)
        # What a killed run leaves: its DNS, its routes on the adopted device that outlives it,
        # and the file that says how to give them back.
        self.assertEqual(self.resolv_conf(), OVERRIDDEN)
        self.assertEqual(self.split_routes(), list(SPLIT_V4 + SPLIT_V6))
        self.assertTrue(os.path.exists(restore_file))

        k = self.launch()
        self.wait_routed(k)
        # The set-up sees the user's servers again, so the clean stop gives those back.
        self.assertEqual(self.resolv_conf(), OVERRIDDEN)
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
        self.assert_given_back(k, NETNS_RESOLV_CONF)
        self.assertFalse(os.path.exists(restore_file))
        self.assert_lines_in_order(k.output(), [
            f"Found {restore_file}: a previous run ended without giving the system its settings back",
            "Restored /etc/resolv.conf as it was before a previous run changed it",
            "deleting route to destination 8000::/1 iface kvtp0",
            "Removed the split routes a previous run left on kvtp0",
            f"Restored the settings a previous run left changed; {restore_file} removed",
            "Default iface DNS overridden to 8.8.8.8 for  (kvr0 ", "All Exited."])

        # Replayed once: the next start finds nothing to put back.
        k = self.launch()
        self.wait_routed(k)
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
        self.assertFalse([l for l in k.output() if "previous run" in l], k.output())
        self.assert_given_back(k, NETNS_RESOLV_CONF)

    def test_split_routes_another_device_holds_stop_the_start_and_nothing_captured_leaves_by_the_uplink(self):
        # A VPN client's own split routes on its device; the target lies behind the uplink, which
        # the rules reach only through a SOCKS5 server there.
        vpn, target = "kvvp0", "10.78.0.1"
        self.prepare()
        self.client("ip", "tuntap", "add", "dev", vpn, "mode", "tun")
        self.client("ip", "addr", "add", "10.1.0.1/24", "dev", vpn)
        self.client("ip", "-6", "addr", "add", "fd01::1/64", "dev", vpn, "nodad")
        self.client("ip", "link", "set", vpn, "up")
        self.in_ns(self.uplink_ns, "ip", "addr", "add", f"{target}/32", "dev", "lo")
        web = self.start(["ip", "netns", "exec", self.uplink_ns, sys.executable, "-m", "http.server", "--bind", target,
                          "80"])
        self.start(["ip", "netns", "exec", self.uplink_ns, "microsocks", "-i", "10.79.0.2", "-p", "1080"])
        probe = ("import socket,time\n"
                 "for addr in (%r, '10.79.0.2'):\n"
                 "    for _ in range(100):\n"
                 "        try: socket.create_connection((addr, 80 if addr != '10.79.0.2' else 1080), timeout=1).close(); break\n"
                 "        except OSError: time.sleep(0.1)\n"
                 "    else: raise SystemExit(1)\n") % target
        self.in_ns(self.uplink_ns, sys.executable, "-c", probe)
        with open(self.path("config.json")) as f:
            config = json.load(f)
        config["outbounds"]["servers"]["socks"] = {"type": "socks5", "address": "10.79.0.2", "port": 1080}
        config["router"]["rules"] = [{"ip_cidr": [f"{target}/32"], "outbound": "socks"}]
        self.write_config(config)

        for held in (SPLIT_V4 + SPLIT_V6, ("128.0.0.0/1",), ("8000::/1",)):
            for route in held:
                self.client("ip", "-6" if ":" in route else "-4", "route", "add", route, "dev", vpn)
            k = self.launch()
            with self.subTest(held=held):
                self.assertEqual(k.wait(timeout=20), 1, "\n".join(k.output()))
                self.assertIn(f"route to destination {held[0]} is held on device {vpn}, not by iface {TUN}",
                              "\n".join(k.output()))
                self.assertFalse([l for l in k.output() if "Global routing via TUN enabled" in l], k.output())
                # Ours are gone again, the VPN's stay as they were.
                self.assert_given_back(k, NETNS_RESOLV_CONF)
                lines = (self.client("ip", "route", "show", "dev", vpn).stdout +
                         self.client("ip", "-6", "route", "show", "dev", vpn).stdout).splitlines()
                self.assertEqual([r for r in SPLIT_V4 + SPLIT_V6 if any(l.startswith(f"{r} ") for l in lines)],
                                 list(held))
            # A run that did start (and holds the device) must not hold up the next case.
            k.stop()
            for route in held:
                self.client("ip", "-6" if ":" in route else "-4", "route", "del", route, "dev", vpn, check=False)

        # Without them the start goes on as before, and what the tunnel captures leaves by the rules.
        k = self.launch()
        self.wait_routed(k)
        mark = k.mark()
        r = self.client("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        f"http://{target}/", check=False)
        self.assertEqual((r.returncode, r.stdout), (0, "200"), r.stderr)
        k.wait_for_line(rf"TUN TCP connection from 10\.0\.0\.1:.*to {re.escape(target)}:80", after=mark)
        k.wait_for_line(rf"matched rule #0 to {re.escape(target)}:80 for socks", after=mark)
        # The web server saw the SOCKS5 server, never the client's own uplink address.
        web.wait_for_line(r'"GET / HTTP')
        self.assertFalse([l for l in web.output() if l.startswith("10.79.0.1 ")], web.output())
        # A ping is answered by korvane itself, for every address: this one is nowhere.
        r = self.client(sys.executable, "-c", PING, "192.0.2.55", check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
        self.assert_given_back(k, NETNS_RESOLV_CONF)

    def test_sighup_stops_in_order_and_gives_everything_back(self):
        # A closed terminal or SSH connection.
        k = self.start_core()
        self.wait_routed(k)
        self.assertTrue(os.path.exists(self.path("config.json.korvane-restore.json")))
        k.signal(signal.SIGHUP)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
        self.assert_given_back(k, NETNS_RESOLV_CONF)
        self.assertFalse(os.path.exists(self.path("config.json.korvane-restore.json")))
        self.assert_lines_in_order(k.output(), ["Received external signal, shutting down...",
                                                "Restored DNS for  (kvr0 ", "All Exited."])


if __name__ == "__main__":
    main()
