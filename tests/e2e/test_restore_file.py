"""The restore file against a second run, against files someone else put there, and against
kill -9 between two proxy settings; and the stop signals during a start-up. TUN mode's routes and
DNS are changed inside network namespaces the test makes (an adopted TUN device that outlives
korvane, the namespace's own resolv.conf), GNOME's proxy settings in a private keyfile backend."""

import json
import re
import os
import shutil
import signal
import subprocess
import sys
import unittest

import test_system_proxy as system_proxy
import test_tun_routes as tun_routes
from harness import KORVANE_BIN, NETNS_RESOLV_CONF, E2ETest, free_port, main, namespaces_usable, netns_resolv_conf_path

PREVIOUS = system_proxy.PREVIOUS
WEB_HOST, WEB_PORT = "10.78.0.1", 8080  # behind the uplink: only the split routes send it into the TUN device
ROUTED = tun_routes.ROUTED
RESTORE = "config.json.korvane-restore.json"


def proxy_on(port):
    """The settings korvane's HTTP inbound on `port` sets while it runs."""
    return {("org.gnome.system.proxy", "mode"): "'manual'",
            ("org.gnome.system.proxy.http", "host"): "'127.0.0.1'",
            ("org.gnome.system.proxy.http", "port"): str(port)}


# gsettings that kills its caller with SIGKILL right after the KV_KILL_AT-th setting it changed.
KILLING_GSETTINGS = """#!/bin/sh
"$KV_REAL_GSETTINGS" "$@"
rc=$?
if [ "$1" = set ]; then
    n=$(( $(cat "$KV_SET_COUNT" 2>/dev/null || echo 0) + 1 ))
    echo "$n" > "$KV_SET_COUNT"
    [ "$n" = "$KV_KILL_AT" ] && kill -9 "$PPID"
fi
exit $rc
"""

SKIP = namespaces_usable()
HAVE_GSETTINGS = system_proxy.have_gnome_proxy_schema()


class RestoreTest(E2ETest):
    def setUp(self):
        super().setUp()
        home = self.path("home")
        runtime = self.path("runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GSETTINGS_BACKEND",
                            "KORVANE_LOG")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime,
                   GSETTINGS_BACKEND="keyfile")
        self.env = env
        self.http_port = free_port()
        for (schema, key), value in PREVIOUS.items():
            self.gsettings("set", schema, key, value)

    wait_for_slots = system_proxy.SystemProxySwitch.wait_for_slots

    def gsettings(self, *args):
        r = subprocess.run(["gsettings", *args], env=self.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def settings(self):
        return {(schema, key): self.gsettings("get", schema, key) for schema, key in PREVIOUS}

    def proxy_config(self, name="config.json", tun=None):
        inbounds = {"h": {"type": "http", "address": "127.0.0.1", "port": self.http_port, "set_system_proxy": True}}
        if tun:
            inbounds["tun"] = tun
        self.write_config({
            "inbounds": inbounds,
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            "router": {"mode": "rule", "rules": []},
            "dns": {"servers": {"uplink": {"type": "udp", "address": "10.79.0.2", "port": 53, "outbound": "direct"}},
                    "default_server": "uplink"},
            "log": {"level": "info", "color": False},
        }, name)

    def wait_exit(self, k, timeout=20):
        return k.wait(timeout=timeout)

    def assert_settings_become(self, expected, k):
        # The replay runs before the start steps; "Init ok" follows it.
        k.wait_for_line("Init ok", timeout=20)
        self.assertEqual(self.settings(), expected, "\n".join(k.output()))


@unittest.skipIf(SKIP, SKIP or "")
@unittest.skipUnless(HAVE_GSETTINGS, "gsettings with GNOME's proxy schema is not installed")
class RestoreInNamespacesTest(RestoreTest):
    def setUp(self):
        super().setUp()
        self.client_ns = f"kvsc{os.getpid()}"
        self.uplink_ns = f"kvsu{os.getpid()}"
        for ns in (self.client_ns, self.uplink_ns):
            self.make_namespace(ns)
        self.veth(self.client_ns, "kvr0", self.uplink_ns, "kvu0", "10.79.0")
        self.client("ip", "route", "add", "default", "via", "10.79.0.2", "dev", "kvr0")
        self.client("ip", "tuntap", "add", "dev", tun_routes.TUN, "mode", "tun")
        self.client("ip", "addr", "add", "10.0.0.1/24", "dev", tun_routes.TUN)
        self.client("ip", "-6", "addr", "add", "fd00::1/64", "dev", tun_routes.TUN, "nodad")
        self.in_ns(self.uplink_ns, "ip", "addr", "add", f"{WEB_HOST}/32", "dev", "lo")
        www = self.path("www")
        os.makedirs(www)
        with open(os.path.join(www, "hello.txt"), "w") as f:
            f.write("hello through the tunnel\n")
        self.start(["ip", "netns", "exec", self.uplink_ns, sys.executable, "-m", "http.server", "--bind", WEB_HOST,
                    "--directory", www, str(WEB_PORT)])
        probe = ("import socket,time\n"
                 "for _ in range(100):\n"
                 "    try: socket.create_connection((%r, %d), timeout=1).close(); break\n"
                 "    except OSError: time.sleep(0.1)\n"
                 "else: raise SystemExit(1)\n") % (WEB_HOST, WEB_PORT)
        self.in_ns(self.uplink_ns, sys.executable, "-c", probe)
        self.tun = {"type": "tun", "tun_address": ["10.0.0.1/24", "fd00::1/64"], "auto_route": True,
                    "tun_fd": tun_routes.TUN_FD}
        self.proxy_config(tun=self.tun)

    def client(self, *argv, check=True):
        return self.in_ns(self.client_ns, *argv, check=check)

    def launch(self, config="config.json", adopt=True):
        # A device one run holds can not be opened by another: a second run goes without it.
        opener = [sys.executable, "-c", tun_routes.ADOPT, tun_routes.TUN] if adopt else []
        return self.start(["ip", "netns", "exec", self.client_ns, *opener, KORVANE_BIN, "-c", config], env=self.env)

    def launch_routed(self):
        k = self.launch()
        k.wait_for_line("Init ok", timeout=20)
        k.wait_for_line(ROUTED, timeout=20)
        return k

    def resolv_conf(self):
        with open(netns_resolv_conf_path(self.client_ns), "rb") as f:
            return f.read().decode()

    def split_routes(self):
        v4 = self.client("ip", "route", "show", "dev", tun_routes.TUN).stdout
        v6 = self.client("ip", "-6", "route", "show", "dev", tun_routes.TUN).stdout
        return [r for r in tun_routes.SPLIT_V4 if f"{r} " in v4] + [r for r in tun_routes.SPLIT_V6 if f"{r} " in v6]

    def restore_bytes(self):
        try:
            with open(self.path(RESTORE), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def state(self):
        return {"routes": self.split_routes(), "resolv.conf": self.resolv_conf(), "proxy": self.settings(),
                "restore file": self.restore_bytes()}

    def assert_captures(self, k):
        """A connection from the namespace goes into the TUN device and out through korvane."""
        mark = k.mark()
        r = self.client("curl", "-sS", "--fail", "--max-time", "10", f"http://{WEB_HOST}:{WEB_PORT}/hello.txt",
                        check=False)
        self.assertEqual((r.returncode, r.stdout), (0, "hello through the tunnel\n"), r.stderr)
        k.wait_for_line(rf"TUN TCP connection from 10\.0\.0\.1:.*to {re.escape(f'{WEB_HOST}:{WEB_PORT}')}", after=mark)

    def assert_all_given_back(self, k):
        self.assertEqual(self.state(), {"routes": [], "resolv.conf": NETNS_RESOLV_CONF, "proxy": PREVIOUS,
                                        "restore file": None}, "\n".join(k.output()))

    def test_a_second_run_changes_nothing_of_the_first_and_a_killed_first_is_put_right(self):
        first = self.launch_routed()
        self.wait_for_slots(proxy_on(self.http_port))
        live = self.state()
        self.assertEqual(live["routes"], list(tun_routes.SPLIT_V4 + tun_routes.SPLIT_V6))
        self.assertEqual(live["resolv.conf"], tun_routes.OVERRIDDEN)
        self.assertIsNotNone(live["restore file"])

        # The same configuration again: refused before it touches anything.
        again = self.launch(adopt=False)
        self.assertEqual(self.wait_exit(again), 1, "\n".join(again.output()))
        self.assertIn(f"another korvane run holds {self.path(RESTORE)}; stop it first", "\n".join(again.output()))
        self.assertFalse([l for l in again.output() if "previous run" in l], again.output())
        self.assertEqual(self.state(), live)
        self.assert_captures(first)

        # Another configuration in the same directory has a file of its own: it runs and stops
        # beside the first one, which keeps its settings.
        self.write_config(json.dumps({
            "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": free_port()}},
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            "router": {}, "log": {"level": "info", "color": False},
            "dns": {"servers": {"u": {"type": "udp", "address": "10.79.0.2", "port": 53, "outbound": "direct"}}},
        }), "other.json")
        other = self.launch("other.json", adopt=False)
        other.wait_for_line(r"Proxy started\. Press Ctrl-C to stop\.", timeout=20)
        self.assertEqual(self.state(), live)
        other.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(other), 0, "\n".join(other.output()))
        self.assertEqual(self.state(), live)
        self.assertFalse(os.path.exists(self.path("other.json.korvane-restore.json")))
        self.assert_captures(first)

        # Once the first run is gone, however it went, the next start puts its settings right.
        first.signal(signal.SIGKILL)
        first.wait()
        self.assertEqual(self.state(), live)
        k = self.launch_routed()
        k.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(k), 0, "\n".join(k.output()))
        self.assert_lines_in_order(k.output(), [
            f"Found {self.path(RESTORE)}: a previous run ended without giving the system its settings back",
            "Restored /etc/resolv.conf as it was before a previous run changed it",
            "Restored the system proxy settings a previous run left changed",
            f"Restored the settings a previous run left changed; {self.path(RESTORE)} removed",
            "All Exited."])
        self.assert_all_given_back(k)

    def test_a_planted_restore_file_is_refused_and_a_planted_link_is_never_followed(self):
        victim = self.path("victim")
        with open(victim, "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        # An entry naming another file than the resolver configuration, as korvane would have
        # written it had it changed that file.
        planted = {"resolv_conf": {"path": victim, "before": b"attacker::0:0::/:/bin/sh\n".hex(),
                                   "written": b"root:x:0:0:root:/root:/bin/sh\n".hex()}}
        with open(os.open(self.path(RESTORE), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(planted, f)
        k = self.launch()
        self.assertEqual(self.wait_exit(k), 1, "\n".join(k.output()))
        self.assertIn(f"its resolv.conf entry names {victim}, which is not the resolver configuration",
                      "\n".join(k.output()))
        with open(victim) as f:
            self.assertEqual(f.read(), "root:x:0:0:root:/root:/bin/sh\n")
        with open(self.path(RESTORE)) as f:
            self.assertEqual(json.load(f), planted)
        self.assertEqual((self.split_routes(), self.resolv_conf(), self.settings()), ([], NETNS_RESOLV_CONF, PREVIOUS))
        os.unlink(self.path(RESTORE))

        # Links where a temporary file of the restore file could be looked for.
        for name in (RESTORE + ".tmp", "korvane-restore.json.tmp"):
            os.symlink(victim, self.path(name))
        k = self.launch_routed()
        self.wait_for_slots(proxy_on(self.http_port))
        with open(victim) as f:
            self.assertEqual(f.read(), "root:x:0:0:root:/root:/bin/sh\n")
        self.assertFalse(os.path.islink(self.path(RESTORE)))
        with open(self.path(RESTORE)) as f:
            self.assertEqual(sorted(json.load(f)), ["resolv_conf", "routes", "system_proxy"])
        k.signal(signal.SIGINT)
        self.assertEqual(self.wait_exit(k), 0, "\n".join(k.output()))
        self.assert_all_given_back(k)
        with open(victim) as f:
            self.assertEqual(f.read(), "root:x:0:0:root:/root:/bin/sh\n")

    def test_a_stop_during_the_start_up_gives_back_what_was_set(self):
        # Each moment is a line of the start-up; the signal arrives while the step it begins runs.
        moments = ("Enabling system proxy", "TUN Inbound listening on",
                   "Default interface changed, reconfiguring routes", "Default iface DNS overridden", "Init ok")
        for signo in (signal.SIGINT, signal.SIGTERM):
            for moment in moments:
                with self.subTest(signal=signo.name, moment=moment):
                    k = self.launch()
                    k.wait_for_line(moment, timeout=20)
                    k.proc.send_signal(signo)
                    self.assertEqual(self.wait_exit(k), 0, "\n".join(k.output()))
                    self.assert_all_given_back(k)
                    self.assertTrue(any("All Exited." in l for l in k.output()), k.output())


@unittest.skipUnless(HAVE_GSETTINGS, "gsettings with GNOME's proxy schema is not installed")
class ProxySettingsKilledHalfWrittenTest(RestoreTest):
    def test_a_kill_at_every_setting_written_leaves_the_next_start_the_users_values(self):
        real = shutil.which("gsettings")
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        wrapper = os.path.join(bin_dir, "gsettings")
        with open(wrapper, "w") as f:
            f.write(KILLING_GSETTINGS)
        os.chmod(wrapper, 0o755)
        self.proxy_config()
        # The switch writes eight settings on, and the user's eight back when it stops.
        for kill_at in range(1, 17):
            # Every other time the user changes a setting between the kill and the next start.
            for user_edits in (kill_at % 2 == 0,):
                with self.subTest(kill_at=kill_at, user_edits=user_edits):
                    count = self.path("sets")
                    if os.path.exists(count):
                        os.unlink(count)
                    env = dict(self.env, PATH=bin_dir + os.pathsep + self.env["PATH"], KV_REAL_GSETTINGS=real,
                               KV_SET_COUNT=count, KV_KILL_AT=str(kill_at))
                    k = self.korvane("-c", "config.json", env=env)
                    if kill_at > 8:
                        k.wait_for_line(r"Proxy started\. Press Ctrl-C to stop\.", timeout=20)
                        k.proc.send_signal(signal.SIGINT)
                    self.assertEqual(k.wait(timeout=20), -signal.SIGKILL, "\n".join(k.output()))
                    expected = dict(PREVIOUS)
                    if user_edits:
                        # The user's own change after the crash, to a setting korvane writes.
                        self.gsettings("set", "org.gnome.system.proxy.socks", "port", "4242")
                        expected[("org.gnome.system.proxy.socks", "port")] = "4242"
                    # A start after it, with nothing to kill it.
                    k = self.korvane("-c", "config.json", env=self.env)
                    k.wait_for_line(r"Proxy started\. Press Ctrl-C to stop\.", timeout=20)
                    k.signal(signal.SIGINT)
                    self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
                    self.assertEqual(self.settings(), expected, "\n".join(k.output()))
                    self.assertFalse(os.path.exists(self.path(RESTORE)))
                    for (schema, key), value in PREVIOUS.items():
                        self.gsettings("set", schema, key, value)


if __name__ == "__main__":
    main()
