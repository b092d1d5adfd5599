"""The restore file against a second run, against files someone else put there, and against
kill -9 between two proxy settings; and the stop signals during a start-up. TUN mode's routes and
DNS are changed inside network namespaces the test makes (an adopted TUN device that outlives
korvane, the namespace's own resolv.conf), GNOME's proxy settings in a private keyfile backend."""

import json
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import unittest

import test_system_proxy as system_proxy
import test_tun_routes as tun_routes
from harness import KORVANE_BIN, NETNS_RESOLV_CONF, E2ETest, free_port, main, namespaces_usable, netns_resolv_conf_path, wait_until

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

    def test_a_stop_through_the_manager_gives_everything_back_in_a_slow_desktop_session(self):
        # gsettings that waits the time KV_GSETTINGS_DELAY holds before each call: slow only for
        # the stop, so that the start is quick.
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        delay = self.path("delay")
        with open(delay, "w") as f:
            f.write("0")
        with open(os.path.join(bin_dir, "gsettings"), "w") as f:
            f.write('#!/bin/sh\nsleep "$(cat "$KV_GSETTINGS_DELAY")"\nexec "$KV_REAL_GSETTINGS" "$@"\n')
        os.chmod(os.path.join(bin_dir, "gsettings"), 0o755)
        env = dict(self.env, PATH=bin_dir + os.pathsep + self.env["PATH"], KV_REAL_GSETTINGS=shutil.which("gsettings"),
                   KV_GSETTINGS_DELAY=delay, NO_COLOR="1")
        work = self.path("work")
        # The manager and its core inside the namespace, whose ports are the test's own.
        manager = self.start(["ip", "netns", "exec", self.client_ns, KORVANE_BIN, "--manage", "--host", "127.0.0.1",
                              "--port", "8080", "--work-dir", work, "--core-path", KORVANE_BIN, "--password", "pw"],
                             env=env)
        manager.wait_for_line(r"Manage server listening on ")

        def call(method, path, body=None):
            extra = ["-H", "Content-Type: application/json", "--data-binary", body] if body else []
            r = self.client("curl", "-sS", "--max-time", "60", "-H", "Authorization: pw", "-X", method, *extra,
                            f"http://127.0.0.1:8080{path}", check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout
        core = json.dumps({
            # Three inbounds that share the proxy: each one that goes points it anew, unless the
            # stop leaves the setting for last.
            "inbounds": {"h": {"type": "http", "address": "127.0.0.1", "port": 3128, "set_system_proxy": True},
                         "m": {"type": "mix", "address": "127.0.0.1", "port": 8118, "set_system_proxy": True},
                         "s": {"type": "socks5", "address": "127.0.0.1", "port": 1080, "set_system_proxy": True},
                         "tun": {"type": "tun", "tun_name": "kvtm0", "tun_address": ["10.0.1.1/24", "fd00:1::1/64"],
                                 "auto_route": True}},
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            "router": {"mode": "rule", "rules": []},
            "dns": {"servers": {"uplink": {"type": "udp", "address": "10.79.0.2", "port": 53, "outbound": "direct"}},
                    "default_server": "uplink"},
            "log": {"level": "info", "color": False},
        })
        restore = os.path.join(work, RESTORE)
        # 0.2 s a call is a slow desktop session; at 0.5 s the proxy's commands outlast the
        # manager's usual wait after SIGTERM, and it waits on while the core's restore file is there.
        for seconds in ("0.2", "0.5"):
            with self.subTest(delay=seconds):
                with open(delay, "w") as f:
                    f.write("0")
                self.assertIn('"ok"', call("PUT", "/api/core/config", json.dumps({"config": core})))
                self.assertIn('"started"', call("POST", "/api/core/start"))
                expected = {("org.gnome.system.proxy", "mode"): "'manual'",
                            ("org.gnome.system.proxy.socks", "port"): "1080"}
                self.wait_for_slots(expected)
                wait_until(lambda: "10.0.1.1" in self.client("ip", "route", "show", "0.0.0.0/1").stdout,
                           "the split routes", timeout=20, interval=0.1)
                self.assertEqual(self.resolv_conf(), tun_routes.OVERRIDDEN)
                self.assertTrue(os.path.exists(restore))
                with open(delay, "w") as f:
                    f.write(seconds)
                mark = manager.mark()
                self.assertEqual(call("POST", "/api/core/stop"), '{"status":"stopped"}')
                self.assertFalse([l for l in manager.output(after=mark) if "SIGKILL" in l], manager.output())
                self.assertEqual(self.client("ip", "route", "show", "0.0.0.0/1").stdout, "")
                self.assertEqual(self.resolv_conf(), NETNS_RESOLV_CONF)
                self.assertEqual(self.settings(), PREVIOUS)
                self.assertFalse(os.path.exists(restore))
                logs = json.loads(call("GET", "/api/core/logs?tail=500"))["logs"]
                lines = [e["message"] for e in logs]
                self.assert_lines_in_order(lines[[i for i, l in enumerate(lines) if "Stopping inbound" in l][-1]:], [
                    "Restored DNS for", "Disabling system proxy", "All Exited."])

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


@unittest.skipUnless(HAVE_GSETTINGS, "gsettings with GNOME's proxy schema is not installed")
class LinkedConfigurationTest(RestoreTest):
    def test_every_path_to_one_configuration_has_its_one_restore_file_and_lock(self):
        os.makedirs(self.path("real"))
        port = self.http_port
        real = self.path(os.path.join("real", "conf.json"))
        self.proxy_config(name=os.path.join("real", "conf.json"))
        os.symlink(os.path.join("real", "conf.json"), self.path("link.json"))
        restore = real + ".korvane-restore.json"
        on = {("org.gnome.system.proxy", "mode"): "'manual'", ("org.gnome.system.proxy.http", "port"): str(port)}

        # Killed while it runs through the link: the file it leaves is the real file's.
        k = self.korvane("-c", "link.json", env=self.env)
        self.wait_for_slots(on)
        k.signal(signal.SIGKILL)
        k.wait()
        self.assertTrue(os.path.exists(restore))
        self.assertFalse(os.path.exists(self.path("link.json.korvane-restore.json")))

        # The real path finds it and puts the user's settings back first.
        k = self.korvane("-c", real, env=self.env)
        k.wait_for_line(r"Proxy started\. Press Ctrl-C to stop\.", timeout=20)
        self.assert_lines_in_order(k.output(), [f"Found {restore}: a previous run ended",
                                                "Restored the system proxy settings a previous run left changed"])
        # Through the link, or through a detour, a second run is the same run again.
        for path in ("link.json", os.path.join(self.dir, "real", "..", "link.json")):
            again = self.korvane("-c", path, env=self.env)
            self.assertEqual(again.wait(timeout=20), 1, "\n".join(again.output()))
            self.assertIn(f"another korvane run holds {restore}; stop it first", "\n".join(again.output()))
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), PREVIOUS)
        self.assertEqual(sorted(os.listdir(self.path("real"))), ["conf.json"])


class LeftoversTest(E2ETest):
    def socks_config(self, port, name="config.json"):
        self.write_config({
            "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": port}},
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            "router": {}, "log": {"level": "info", "color": False},
            "dns": {"servers": {"u": {"type": "udp", "address": "127.0.0.1", "port": free_port(), "outbound": "direct"}}},
        }, name)

    def test_a_start_removes_the_temporary_files_a_killed_write_left(self):
        restore = self.path(RESTORE)
        # Two a write cut short by a kill leaves; then names of other files, which stay.
        leftovers = [restore + ".tmp.Ab12Cd", restore + ".tmp.zZ9y8X"]
        kept = [restore + ".tmp.Ab12C", restore + ".tmp.Ab12Cd7", restore + ".tmp.Ab-2Cd",
                self.path("other.json.korvane-restore.json.tmp.Ab12Cd")]
        for path in leftovers + kept:
            with open(path, "w") as f:
                f.write(NETNS_RESOLV_CONF)
        os.mkdir(restore + ".tmp.dir123")
        self.socks_config(free_port())
        k = self.korvane("-c", "config.json")
        k.wait_for_line(r"Proxy started\. Press Ctrl-C to stop\.", timeout=20)
        self.assertEqual([p for p in leftovers + kept if os.path.exists(p)], kept)
        self.assertTrue(os.path.isdir(restore + ".tmp.dir123"))
        for path in leftovers:
            self.assertIn(f"Removed {path}, left by a run that ended while writing {restore}", "\n".join(k.output()))
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(timeout=20), 0, "\n".join(k.output()))

    def test_failed_starts_leave_no_lock_file(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        cases = [
            # A taken port ends the process at once from the inbound's task.
            ("taken port", lambda: self.socks_config(taken.getsockname()[1]), "Inbound 's' error"),
            # A start step that fails returns through the start sequence.
            ("unknown outbound of a DNS server", lambda: self.write_config({
                "inbounds": {}, "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
                "router": {}, "dns": {"servers": {"u": {"type": "udp", "address": "127.0.0.1", "port": 53,
                                                        "outbound": "nowhere"}}}}), "Failed to init dns"),
        ]
        for start in range(10):
            what, write, expected = cases[start % len(cases)]
            with self.subTest(start=start, what=what):
                write()
                code, out, err = self.run_korvane("-c", "config.json")
                self.assertEqual(code, 1, "\n".join(out + err))
                self.assertIn(expected, "\n".join(out + err))
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".lock")], [], out + err)


if __name__ == "__main__":
    main()
