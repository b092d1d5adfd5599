"""The system proxy switch against GNOME's settings in a private keyfile backend (a scratch HOME
and XDG_CONFIG_HOME, never the user's own): the settings point at the inbound while korvane
runs, and the user's previous ones are back once it has stopped."""

import itertools
import os
import shutil
import signal
import socket
import subprocess
import unittest

from harness import E2ETest, free_port, main, wait_for_port, wait_until

PREVIOUS = {
    ("org.gnome.system.proxy", "mode"): "'auto'",
    ("org.gnome.system.proxy", "autoconfig-url"): "'http://wpad.test/wpad.dat'",
    ("org.gnome.system.proxy", "ignore-hosts"): "['example.org']",
    ("org.gnome.system.proxy.http", "host"): "'old.example'",
    ("org.gnome.system.proxy.http", "port"): "3128",
    ("org.gnome.system.proxy.https", "host"): "'old-tls.example'",
    ("org.gnome.system.proxy.https", "port"): "3129",
    ("org.gnome.system.proxy.socks", "host"): "'old-socks.example'",
    ("org.gnome.system.proxy.socks", "port"): "1081",
}
HTTP_HOST, HTTP_PORT = ("org.gnome.system.proxy.http", "host"), ("org.gnome.system.proxy.http", "port")
HTTPS_HOST, HTTPS_PORT = ("org.gnome.system.proxy.https", "host"), ("org.gnome.system.proxy.https", "port")
SOCKS_HOST, SOCKS_PORT = ("org.gnome.system.proxy.socks", "host"), ("org.gnome.system.proxy.socks", "port")


def have_gnome_proxy_schema():
    if shutil.which("gsettings") is None:
        return False
    out = subprocess.run(["gsettings", "list-schemas"], capture_output=True, text=True, timeout=20).stdout
    return "org.gnome.system.proxy" in out.split()


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(have_gnome_proxy_schema(), "gsettings with GNOME's proxy schema is not installed")
class SystemProxySwitch(E2ETest):
    def setUp(self):
        super().setUp()
        home = self.path("home")
        os.makedirs(home)
        runtime = self.path("runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GSETTINGS_BACKEND")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime,
                   GSETTINGS_BACKEND="keyfile")
        self.env = env
        for (schema, key), value in PREVIOUS.items():
            self.gsettings("set", schema, key, value)
        self.assertEqual(self.settings(), PREVIOUS)
        www = self.path("www")
        os.makedirs(www)
        with open(os.path.join(www, "hello.txt"), "w") as f:
            f.write("hello through the proxy\n")
        self.web_port = free_port()
        self.peer(["python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", www, str(self.web_port)],
                  port=self.web_port)

    def gsettings(self, *args, env=None):
        r = subprocess.run(["gsettings", *args], env=env or self.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def settings(self):
        return {(schema, key): self.gsettings("get", schema, key) for schema, key in PREVIOUS}

    def start_korvane(self, inbounds, env=None, api_port=None, name="config.json"):
        config = {
            "inbounds": inbounds,
            "outbounds": {"servers": {"d": {"type": "direct"}}, "final_outbound": "d"},
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                          "outbound": "d"}}},
            "router": {},
            "log": {"level": "info", "color": False},
        }
        if api_port:
            config["api"] = {"address": "127.0.0.1", "port": api_port, "password": ""}
            config["observe"] = {"enabled": True}
        self.write_config(config, name)
        k = self.korvane("-c", name, env=env or self.env)
        k.wait_for_line("Init ok", timeout=20)
        for cfg in inbounds.values():
            wait_for_port(cfg["port"], cfg["address"].strip("[]"))
        return k

    def wait_for_proxy(self, pointed):
        """Waits until the settings name one of `pointed` ({host text: port}); gives the settings."""
        now = {}

        def named():
            nonlocal now
            now = self.settings()
            host = now[("org.gnome.system.proxy.http", "host")].strip("'")
            port = now[("org.gnome.system.proxy.http", "port")]
            return now[("org.gnome.system.proxy", "mode")] == "'manual'" and pointed.get(host) == int(port)
        wait_until(named, f"the proxy settings naming {pointed}", timeout=15, interval=0.1, detail=lambda: now)
        return now

    def wait_for_slots(self, expected):
        """Waits until the manual proxy has each of `expected` ({setting: value}); gives the settings."""
        now = {}

        def holding():
            nonlocal now
            now = self.settings()
            return now[("org.gnome.system.proxy", "mode")] == "'manual'" and all(now[k] == v for k, v in expected.items())
        wait_until(holding, f"the proxy settings reading {expected}", timeout=15, interval=0.1, detail=lambda: now)
        return now

    def fetch(self, proxy):
        r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "10", "-x", proxy,
                            f"http://127.0.0.1:{self.web_port}/hello.txt"], capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout), (0, "hello through the proxy\n"), r.stderr)

    def test_points_at_the_inbound_and_puts_the_user_settings_back_on_sigint(self):
        port = free_port()
        k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": port,
                                      "set_system_proxy": True}})
        now = self.wait_for_proxy({"127.0.0.1": port})
        self.assertEqual(now[("org.gnome.system.proxy.https", "host")], "'127.0.0.1'")
        self.assertEqual(now[("org.gnome.system.proxy.https", "port")], str(port))
        self.assertEqual(now[("org.gnome.system.proxy", "ignore-hosts")], "['localhost', '127.0.0.0/8', '::1']")
        self.assertEqual(now[("org.gnome.system.proxy", "autoconfig-url")], "'http://wpad.test/wpad.dat'")
        self.fetch(f"http://127.0.0.1:{port}")
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), PREVIOUS)
        self.assert_lines_in_order(k.output(), ["Enabling system proxy", "Disabling system proxy"])

    @unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback address")
    def test_two_inbounds_share_the_proxy_until_quit_puts_the_user_settings_back(self):
        http_port, mix_port, api_port = free_port(), free_port("::1"), free_port()
        k = self.start_korvane({
            "h": {"type": "http", "address": "127.0.0.1", "port": http_port, "set_system_proxy": True},
            "m": {"type": "mix", "address": "[::1]", "port": mix_port, "set_system_proxy": True},
        }, api_port=api_port)
        self.wait_for_proxy({"127.0.0.1": http_port, "::1": mix_port})
        self.fetch(f"http://127.0.0.1:{http_port}")
        self.fetch(f"http://[::1]:{mix_port}")
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                            f"http://127.0.0.1:{api_port}/quit"], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.stdout, "200", r.stderr)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), PREVIOUS)
        self.assertEqual(sum("Disabling system proxy" in line for line in k.output()), 1, k.output())

    def test_without_gsettings_the_inbound_serves_and_says_why(self):
        empty_bin = self.path("bin")
        os.makedirs(empty_bin)
        port = free_port()
        k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": port,
                                      "set_system_proxy": True}}, env=dict(self.env, PATH=empty_bin))
        k.wait_for_line(r"Failed to enable system proxy: system proxy is not supported on this system: "
                        r"failed to start gsettings")
        self.fetch(f"http://127.0.0.1:{port}")
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertFalse(any("Disabling system proxy" in line for line in k.output()), k.output())
        self.assertEqual(self.settings(), PREVIOUS)

    def test_a_backend_that_keeps_no_write_is_a_failure_not_a_success(self):
        # dconf with no session bus to reach takes each write, ends with 0 and keeps nothing.
        port = free_port()
        env = dict(self.env, GSETTINGS_BACKEND="dconf")
        k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": port,
                                      "set_system_proxy": True}}, env=env)
        k.wait_for_line(r"Failed to enable system proxy: gsettings did not keep org\.gnome\.system\.proxy\.http host")
        self.fetch(f"http://127.0.0.1:{port}")
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), PREVIOUS)


    def test_each_kind_of_inbound_is_named_for_the_proxies_it_serves(self):
        unused = {HTTP_HOST: "''", HTTP_PORT: "0", HTTPS_HOST: "''", HTTPS_PORT: "0", SOCKS_HOST: "''", SOCKS_PORT: "0"}
        for kind, slots, scheme in (("http", (HTTP_HOST, HTTPS_HOST), "http"), ("socks5", (SOCKS_HOST,), "socks5h"),
                                    ("mix", (HTTP_HOST, HTTPS_HOST, SOCKS_HOST), "socks5h")):
            with self.subTest(kind=kind):
                port = free_port()
                k = self.start_korvane({"in": {"type": kind, "address": "127.0.0.1", "port": port,
                                               "set_system_proxy": True}})
                expected = dict(unused)
                for host in slots:
                    expected[host] = "'127.0.0.1'"
                    expected[(host[0], "port")] = str(port)
                self.wait_for_slots(expected)
                self.fetch(f"{scheme}://127.0.0.1:{port}")
                k.signal(signal.SIGINT)
                self.assertEqual(k.wait(), 0, "\n".join(k.output()))
                self.assertEqual(self.settings(), PREVIOUS)

    def test_an_http_and_a_socks5_inbound_share_the_setting_each_for_its_own_kind(self):
        http_port, socks_port = free_port(), free_port()
        k = self.start_korvane({
            "h": {"type": "http", "address": "127.0.0.1", "port": http_port, "set_system_proxy": True},
            "s": {"type": "socks5", "address": "127.0.0.1", "port": socks_port, "set_system_proxy": True},
        })
        self.wait_for_slots({HTTP_HOST: "'127.0.0.1'", HTTP_PORT: str(http_port), HTTPS_PORT: str(http_port),
                             SOCKS_HOST: "'127.0.0.1'", SOCKS_PORT: str(socks_port)})
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), PREVIOUS)

    def test_a_killed_run_leaves_the_users_settings_for_the_next_start_to_put_back(self):
        restore_file = self.path("config.json.korvane-restore.json")
        port = free_port()
        k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": port, "set_system_proxy": True}})
        self.wait_for_proxy({"127.0.0.1": port})
        k.signal(signal.SIGKILL)
        k.wait()
        self.assertNotEqual(self.settings(), PREVIOUS)
        self.assertTrue(os.path.exists(restore_file))

        port = free_port()
        k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": port, "set_system_proxy": True}})
        self.wait_for_proxy({"127.0.0.1": port})
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), PREVIOUS)
        self.assertFalse(os.path.exists(restore_file))
        self.assert_lines_in_order(k.output(), [
            "Restored the system proxy settings a previous run left changed",
            f"Restored the settings a previous run left changed; {restore_file} removed",
            "Enabling system proxy", "Disabling system proxy"])

    def test_two_runs_in_every_order_of_starts_and_stops_end_with_the_users_values(self):
        # Two configurations, each with its restore file of its own, sharing the user's one setting.
        orders = [o for o in itertools.permutations(("A+", "A-", "B+", "B-"))
                  if o.index("A+") < o.index("A-") and o.index("B+") < o.index("B-")]
        self.assertEqual(len(orders), 6)
        for order in orders:
            live, ports = [], {}
            with self.subTest(order=" ".join(order)):
                self.run_order(order, live, ports)
            # A failed order leaves neither a run nor its settings to the next one.
            for _, k in live:
                k.stop()
            if live:
                for (schema, key), value in PREVIOUS.items():
                    self.gsettings("set", schema, key, value)

    def run_order(self, order, live, ports):
        for step in order:
            run = step[0]
            if step[1] == "+":
                ports[run] = free_port()
                k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": ports[run],
                                              "set_system_proxy": True}}, name=f"{run}.json")
                live.append((run, k))
                self.wait_for_proxy({"127.0.0.1": ports[run]})
                continue
            k = dict(live)[run]
            newest = live[-1][0]
            live[:] = [(r, p) for r, p in live if r != run]
            k.signal(signal.SIGINT)
            self.assertEqual(k.wait(), 0, "\n".join(k.output()))
            if live and newest != run:
                # The other run wrote the setting last: it stays pointed at that one.
                self.wait_for_proxy({"127.0.0.1": ports[live[0][0]]})
            else:
                self.assertEqual(self.settings(), PREVIOUS, "\n".join(k.output()))
        self.assertEqual(self.settings(), PREVIOUS)
        for run in ports:
            self.assertFalse(os.path.exists(self.path(f"{run}.json.korvane-restore.json")))

    def test_a_start_over_another_runs_settings_whose_record_can_not_be_read_leaves_the_proxy_alone(self):
        first_port = free_port()
        first = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": first_port,
                                          "set_system_proxy": True}}, name="A.json")
        on = self.wait_for_proxy({"127.0.0.1": first_port})
        # Others than its owner may write it now: no run takes its word for the user's values.
        os.chmod(self.path("A.json.korvane-restore.json"), 0o622)
        port = free_port()
        k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": port,
                                      "set_system_proxy": True}}, name="B.json")
        k.wait_for_line(r"Failed to enable system proxy: the system proxy may hold the settings of another korvane "
                        r"run, whose restore file .*A\.json\.korvane-restore\.json can not be read")
        self.fetch(f"http://127.0.0.1:{port}")
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), on)
        os.chmod(self.path("A.json.korvane-restore.json"), 0o600)
        first.signal(signal.SIGINT)
        self.assertEqual(first.wait(), 0, "\n".join(first.output()))
        self.assertEqual(self.settings(), PREVIOUS)

    def test_a_setting_the_user_changed_while_korvane_ran_stays_as_they_made_it(self):
        port = free_port()
        k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": port, "set_system_proxy": True}})
        self.wait_for_proxy({"127.0.0.1": port})
        self.gsettings("set", "org.gnome.system.proxy.socks", "host", "'mine.example'")
        k.signal(signal.SIGINT)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), {**PREVIOUS, SOCKS_HOST: "'mine.example'"})
        k.wait_for_line("The system proxy setting org.gnome.system.proxy.socks host was changed since korvane set it")

    def test_sighup_puts_the_user_settings_back(self):
        port = free_port()
        k = self.start_korvane({"h": {"type": "http", "address": "127.0.0.1", "port": port, "set_system_proxy": True}})
        self.wait_for_proxy({"127.0.0.1": port})
        k.signal(signal.SIGHUP)
        self.assertEqual(k.wait(), 0, "\n".join(k.output()))
        self.assertEqual(self.settings(), PREVIOUS)
        self.assertFalse(os.path.exists(self.path("config.json.korvane-restore.json")))


if __name__ == "__main__":
    main()
