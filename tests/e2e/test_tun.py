"""TUN mode end to end, inside two network namespaces the test makes: the client namespace holds
korvane with its TUN device as the default route of the client programs, the server namespace the
HTTP, echo and DNS servers and microsocks. korvane's own sockets leave through the veth pair (the
default interface it binds them to), so nothing loops back into the TUN device and nothing leaves
the two namespaces."""

import os
import re
import sys
import unittest

from harness import KORVANE_BIN, E2ETest, main, namespaces_usable, sha256_file, write_random_file

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tun_peer.py")
DIRECT_HOST = "10.78.0.1"   # reached through the direct outbound
SOCKS_HOST = "10.78.0.2"    # routed to the SOCKS5 outbound, microsocks connects it
HTTP_PORT, ECHO_PORT = 8080, 7000
BLOB_SIZE = 100 * 1024 * 1024


SKIP = namespaces_usable()


@unittest.skipIf(SKIP, SKIP or "")
class TunTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.client_ns = f"kvtc{os.getpid()}"
        self.server_ns = f"kvts{os.getpid()}"
        for ns in (self.client_ns, self.server_ns):
            self.make_namespace(ns)
        self.veth(self.client_ns, "kvc0", self.server_ns, "kvs0", "10.77.0")
        self.ns(self.client_ns, "ip", "route", "add", "default", "via", "10.77.0.2", "dev", "kvc0", "metric", "100")
        for host in (DIRECT_HOST, SOCKS_HOST):
            self.ns(self.server_ns, "ip", "addr", "add", f"{host}/32", "dev", "lo")

        self.blob = self.path("blob")
        self.blob_hash = write_random_file(self.blob, BLOB_SIZE)

        servers = self.start(["ip", "netns", "exec", self.server_ns, sys.executable, PEER, "serve", self.blob,
                              str(HTTP_PORT), str(ECHO_PORT), DIRECT_HOST, SOCKS_HOST])
        servers.wait_for_line("serving", timeout=10)
        self.start(["ip", "netns", "exec", self.server_ns, "sh", "-c",
                    "ulimit -n 8192; exec microsocks -i 10.77.0.2 -p 1080"])
        self.start(["ip", "netns", "exec", self.server_ns, "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                    "--port=53", f"--listen-address={DIRECT_HOST}", f"--listen-address={SOCKS_HOST}",
                    "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=", "--user=root",
                    "--address=/tun.test/10.9.9.9"])
        self.wait_in_server_ns(1080, "10.77.0.2")
        self.wait_in_server_ns(53, DIRECT_HOST)

        self.write_config({
            "inbounds": {"tun": {"type": "tun", "tun_name": "kvtun0", "tun_address": ["10.0.0.1/24", "fd00::1/64"],
                                 "mtu": 1500, "block_ipv6": True, "auto_route": True}},
            "outbounds": {
                "servers": {
                    "direct": {"type": "direct"},
                    "socks": {"type": "socks5", "address": "10.77.0.2", "port": 1080},
                },
                "final_outbound": "direct",
            },
            "dns": {"servers": {"local": {"type": "udp", "address": DIRECT_HOST, "port": 53, "outbound": "direct"}},
                    "default_server": "local"},
            "router": {"mode": "rule", "rules": [{"ip_cidr": [f"{SOCKS_HOST}/32"], "outbound": "socks"}]},
            "log": {"level": "info", "color": False},
        })
        env = dict(os.environ)
        env.pop("KORVANE_LOG", None)
        self.k = self.start(["ip", "netns", "exec", self.client_ns, KORVANE_BIN, "-c", "config.json"], env=env)
        self.k.wait_for_line("TUN Inbound listening on 10.0.0.1/24", timeout=20)
        # auto_route's split routes send the client programs' traffic into the device. The set-up
        # runs in the inbound's start task and may end after "Init ok": its own last line counts.
        self.k.wait_for_line("Init ok", timeout=20)
        self.k.wait_for_line(r"Global routing via TUN enabled \(0.0.0.0/1, 128.0.0.0/1\)\.", timeout=20)

    def ns(self, ns, *argv, check=True, timeout=30):
        return self.in_ns(ns, *argv, check=check, timeout=timeout)

    def client(self, *argv, timeout=60):
        return self.ns(self.client_ns, *argv, check=False, timeout=timeout)

    def wait_in_server_ns(self, port, host):
        probe = ("import socket,time\n"
                 "for _ in range(100):\n"
                 "    try: socket.create_connection((%r, %d), timeout=1).close(); break\n"
                 "    except OSError: time.sleep(0.1)\n"
                 "else: raise SystemExit(1)\n") % (host, port)
        self.ns(self.server_ns, sys.executable, "-c", probe)

    def peer_client(self, *args, timeout=90):
        r = self.client(sys.executable, PEER, *args, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "\n".join(self.k.output()[-30:]))
        return r.stdout

    def test_tcp_and_udp_flows_reach_their_servers_on_both_roads(self):
        for host in (DIRECT_HOST, SOCKS_HOST):
            with self.subTest(road=host):
                out = self.path("down")
                r = self.client("curl", "-sS", "--fail", "--max-time", "60", "-o", out,
                                f"http://{host}:{HTTP_PORT}/blob")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha256_file(out), self.blob_hash)
                os.unlink(out)
                r = self.client("curl", "-sS", "--fail", "--max-time", "60", "-H", "Expect:", "-T", self.blob,
                                f"http://{host}:{HTTP_PORT}/up")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.strip(), self.blob_hash)

                self.assertIn(f"ok 500", self.peer_client("many", host, str(ECHO_PORT), "500"))

        # DNS: over UDP through the direct outbound, over TCP through SOCKS5 (microsocks has no UDP).
        r = self.client("kdig", f"@{DIRECT_HOST}", "+short", "+time=3", "+retry=2", "a.tun.test")
        self.assertEqual(r.stdout.strip(), "10.9.9.9", r.stdout + r.stderr)
        r = self.client("kdig", f"@{SOCKS_HOST}", "+tcp", "+short", "+time=3", "a.tun.test")
        self.assertEqual(r.stdout.strip(), "10.9.9.9", r.stdout + r.stderr)
        self.assertIn("ok udp", self.peer_client("udp", DIRECT_HOST, str(ECHO_PORT)))

        self.k.wait_for_line(rf"TUN TCP connection from 10\.0\.0\.1:.* to {re.escape(f'{DIRECT_HOST}:{HTTP_PORT}')}")
        self.k.wait_for_line(rf"socks.*{re.escape(SOCKS_HOST)}|{re.escape(SOCKS_HOST)}.*socks")

    def test_ipv6_is_answered_with_icmpv6_unreachable(self):
        out = self.peer_client("v6", "fd99::1", "80", timeout=30)
        self.assertIn("unreachable", out)

    def test_interface_change_sets_routing_up_again_and_resets_connections(self):
        held = self.start(["ip", "netns", "exec", self.client_ns, sys.executable, PEER, "hold", DIRECT_HOST,
                           str(ECHO_PORT)])
        held.wait_for_line("established", timeout=20)
        self.assertEqual(self.k.wait_for_count("Default interface changed, reconfiguring routes...", 1), 1)

        # A second uplink takes over: the old one loses its gateway.
        mark = self.k.mark()
        self.veth(self.client_ns, "kvc1", self.server_ns, "kvs1", "10.77.1")
        self.ns(self.client_ns, "ip", "route", "del", "default", "via", "10.77.0.2", "dev", "kvc0")
        self.ns(self.client_ns, "ip", "route", "add", "default", "via", "10.77.1.2", "dev", "kvc1", "metric", "100")
        self.k.wait_for_line(r"Selected iface: .*kvc1", timeout=20, after=mark)
        self.k.wait_for_line("Connection closed by stop signal", timeout=20, after=mark)
        held.wait_for_line("ended", timeout=20)
        self.k.wait_for_count("Default interface changed, reconfiguring routes...", 1, after=mark)

        # The next connection goes out through the new uplink.
        self.assertIn("ok 5", self.peer_client("many", DIRECT_HOST, str(ECHO_PORT), "5"))

        # Shutdown cancels the inbound's task: the routing is given back on that road too.
        import signal
        self.k.signal(signal.SIGINT)
        self.k.wait(timeout=20)
        lines = self.k.output()
        stopping = [i for i, l in enumerate(lines) if "Stopping inbound listeners..." in l]
        restored = [i for i, l in enumerate(lines) if "Restoring original routing." in l]
        self.assertTrue(stopping and restored and restored[-1] > stopping[0], lines)
        self.assertFalse([l for l in lines[stopping[0]:] if "tun error" in l or "TUN stream error" in l], lines)


if __name__ == "__main__":
    main()
