"""Mistakes a new user makes in the configuration, and what korvane says about each: a warning
for what it skips, and for what stops it a line that names the place, on standard error."""

import os
import socket

from harness import E2ETest, free_port, main, proxy_config


def taken_port():
    """A loopback TCP port a listener of the test holds, and that listener."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s.getsockname()[1], s


class Warnings(E2ETest):
    def test_unknown_keys_and_a_default_that_is_no_member_are_warned_before_the_start(self):
        port = free_port()
        config = proxy_config({"m": {"type": "mix", "address": "127.0.0.1", "port": port, "usrname": "u"}},
                              servers={"g": {"type": "selector", "outbounds": ["direct"], "default_outbound": "drect"}},
                              final="g")
        config["inbound"] = {}
        config["router"]["mods"] = "rule"
        k = self.start_proxy(config, ports=(port,))
        lines = k.output("out")
        warned = [line for line in lines if line.startswith(" WARN ")]
        self.assertEqual([line.split(": ", 1)[1] for line in warned], [
            "unknown configuration key inbound: skipped",
            "unknown configuration key inbounds.m.usrname: skipped",
            "unknown configuration key router.mods: skipped",
            "selector [g] default_outbound 'drect' is not one of its outbounds, using the first, 'direct'",
        ])
        # Said before anything is set up: ahead of the outbounds and the listeners.
        self.assert_lines_in_order(lines, ["unknown configuration key router.mods", "default_outbound 'drect'",
                                           "Mix Inbound listening", "Init ok. Running..."])

    def test_a_log_level_that_is_no_level_logs_at_the_default(self):
        config = proxy_config({})
        config["log"] = "verbose"
        k = self.start_proxy(config)
        self.assertEqual(k.output("err"), [
            "ignoring `verbose`: `verbose` is not a level name (trace, debug, info, warn, error, off)",
            "no valid directive in log level `verbose`: using the default level `info`",
        ])
        self.assertFalse([line for line in k.output("out") if "DEBUG" in line], k.output("out"))


class StartUpErrors(E2ETest):
    def test_each_mistake_gives_a_line_naming_its_place_on_standard_error_with_the_log_off(self):
        busy, holder = taken_port()
        self.addCleanup(holder.close)
        missing = self.path("no-such-cert.pem")
        cases = [
            # (inbounds, api, the line on standard error)
            ({"mixed": {"type": "mix", "address": "127.0.0.1"}}, None,
             "Application error: Failed to init inbounds: inbound 'mixed': Required port"),
            ({"m": {"type": "mix", "address": "::1", "port": 1080}}, None,
             'Application error: Failed to init inbounds: inbound \'m\': failed to parse SocketAddr: invalid socket '
             'address syntax: "::1:1080" (an IPv6 address is written in brackets: "[::1]")'),
            ({"tr": {"type": "trojan", "address": "127.0.0.1", "port": free_port(), "password": "pw",
                     "tls": {"enable": True, "cert": missing, "key": missing}}}, None,
             "Inbound 'tr' error: cannot read tls.cert \"%s\"" % missing),
            ({}, {"address": "127.0.0.1", "port": busy, "password": ""},
             "Application error: Failed to init API: cannot listen on 127.0.0.1:%d: Address already in use" % busy),
        ]
        for inbounds, api, line in cases:
            with self.subTest(line=line):
                config = proxy_config(inbounds)
                config["log"] = {"enable": False, "level": "info"}
                config["observe"] = {"enabled": True}
                if api:
                    config["api"] = api
                self.write_config(config)
                code, out, err = self.run_korvane("-c", "config.json")
                self.assertEqual(code, 1, (out, err))
                self.assertEqual(out, [])
                self.assertTrue([e for e in err if line in e], err)


def with_rule(rule):
    """A change that adds `rule` as the only rule."""
    def edit(config):
        config["router"]["rules"] = [rule]
    return edit


def with_server(tag, server, dns=False):
    """A change that adds the outbound (or, with `dns`, the DNS server) `server` under `tag`."""
    def edit(config):
        (config["dns"] if dns else config["outbounds"])["servers"][tag] = server
    return edit


class MistakesThatStopTheStart(E2ETest):
    """Mistakes that each would have started without a word and then misrouted or failed
    connections; each stops the start with one line that names its place."""

    def test_each_mistake_stops_the_start_with_a_line_that_names_its_place(self):
        missing_db = self.path("no-such.mmdb")
        log_dir = self.path("logs")
        os.makedirs(log_dir, exist_ok=True)
        uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"
        init = "Application error: Failed to init "
        cases = [
            # (what, change to a working configuration, the line on standard error)
            ("a rule left without a condition by a skipped key",
             with_rule({"ip-cidr": ["127.0.0.0/8"], "outbound": "direct"}),
             init + "router: router.rules[0]: unknown key ip-cidr skipped, which leaves a rule that matches every "
             "connection; correct the key, or write the rule with only outbound to mean that"),
            ("an outbound's dns naming no server",
             lambda c: c["outbounds"]["servers"]["direct"].update(dns="nosuch"),
             init + "dns: outbounds.servers.direct.dns: can not find dns: nosuch"),
            ("a rule's geoip naming no matcher", with_rule({"geoip": ["nl"], "outbound": "direct"}),
             init + "router: router.rules[0].geoip: can not find geoip: nl"),
            ("a rule's reverse naming a server that hands out no fake addresses",
             with_rule({"reverse": "local", "outbound": "direct"}),
             init + "router: router.rules[0].reverse: dns 'local' is a udp server, not a fakeip one: only a fakeip "
             "server can tell the name behind an address"),
            ("a rule's inbounds naming no inbound", with_rule({"inbounds": ["nosuch"], "outbound": "direct"}),
             init + "router: router.rules[0].inbounds: can not find inbound: nosuch"),
            ("a vmess uuid that is no UUID",
             with_server("v", {"type": "vmess", "address": "127.0.0.1", "port": 9, "uuid": uuid[:-1]}),
             init + "outbounds: outbound 'v': outbounds.servers.v.uuid: invalid uuid format, should be "
             "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"),
            ("a vmess outbound without uuid", with_server("v", {"type": "vmess", "address": "127.0.0.1", "port": 9}),
             init + "outbounds: outbound 'v': vmess outbound 'v' requires password (uuid): the user id goes in the "
             "key uuid; a vmess outbound reads no password"),
            ("a FakeIP range beyond its family",
             with_server("f", {"type": "fakeip", "range": ["198.18.0.0/40"], "cache": "c"}, dns=True),
             init + "dns: dns.servers.f.range[0]: 198.18.0.0/40: the prefix length 40 is beyond the 32 bits of an "
             "IPv4 address"),
            ("a log path that is a directory", lambda c: c.update(log={"level": "info", "path": log_dir}),
             'Application error: log.path "%s" is a directory: the path names the log file itself, for example '
             '"%s/korvane.log"' % (log_dir, log_dir)),
            ("a group that lists itself",
             with_server("proxy", {"type": "selector", "outbounds": ["proxy", "direct"], "default_outbound": "direct"}),
             init + "outbounds: outbound 'proxy': outbounds.servers.proxy.outbounds[0]: the group names itself as a "
             "member: a group's members are other outbounds"),
            ("a bare address in ip_cidr", with_rule({"ip_cidr": ["10.0.0.1"], "outbound": "direct"}),
             init + "router: router.rules[0].ip_cidr: Failed to parse IP CIDR list: Invalid IP CIDR format: 10.0.0.1: "
             "a single address is written with its prefix length: 10.0.0.1/32"),
            ("a network that is none", with_rule({"network": ["tcpp"], "outbound": "direct"}),
             init + "router: router.rules[0].network: Failed to parse network types: Unsupported NetworkType: tcpp"),
            ("a port range upside down", with_rule({"port_range": ["9000-8000"], "outbound": "direct"}),
             init + "router: router.rules[0].port_range: Failed to parse port ranges: Port range start > end: "
             "9000-8000"),
            ("a DNS type that is none", with_server("x", {"type": "doh", "address": "127.0.0.1"}, dns=True),
             init + "dns: dns 'x': Unknown dns type: doh: the types are udp, https, fakeip"),
            ("a DNS server's outbound that is none",
             with_server("x", {"type": "udp", "address": "127.0.0.1", "outbound": "drect"}, dns=True),
             init + "dns: dns.servers.x.outbound: can not find outbound: drect"),
            ("a cache that is none", with_server("f", {"type": "fakeip", "cache": "nosuch"}, dns=True),
             init + "cache: dns.servers.f.cache: can not find cache config for tag: nosuch"),
            ("a GeoIP file that is not there",
             lambda c: c["router"].update(db={"g": {"type": "mmdb", "path": missing_db}}),
             init + "geoip db: Local GeoIP db 'g' not found or invalid at %s: No such file or directory (os error 2)"
             % missing_db),
        ]
        for what, edit, line in cases:
            with self.subTest(what):
                config = proxy_config({})
                config["cache"] = {"c": {"memory_size": 10}}
                edit(config)
                self.write_config(config)
                code, out, err = self.run_korvane("-c", "config.json")
                self.assertEqual(code, 1, (out, err))
                self.assertIn(line, err)

    def test_a_configuration_of_the_wrong_form_says_what_is_expected(self):
        cases = [
            # (file text, the line on standard error after "-> ")
            ('{outbounds: {servers: {d: {type: "direct"}}}, router: {}, log: 5}',
             'log: data did not match any variant of untagged enum LogConfig: log is a level text such as "info", '
             'or a record with at least level at line 1 column 8'),
            ('{outbounds: {servers: {d: {type: "direct"}}}, router: {}, log: {level: "info", backtrace: "ON"}}',
             "log: data did not match any variant of untagged enum LogConfig: log.backtrace: unknown variant `ON`, "
             "expected one of `off`, `on`, `full` at line 1 column 40"),
            ("[]", ".: invalid length 1, expected struct Config with 8 elements; a configuration is an object with "
                   "the keys inbounds, outbounds, router, dns, cache, observe, log and api (outbounds and router "
                   "required), or an array of those 8 values in that order at line 1 column 2"),
        ]
        for text, line in cases:
            with self.subTest(text=text):
                self.write_config(text)
                code, out, err = self.run_korvane("-c", "config.json")
                self.assertEqual(code, 1, (out, err))
                self.assertEqual(err[0], "Error loading configuration:", err)
                self.assertTrue(err[1].endswith("-> " + line) or ("  -> " + line) in err, err)


class TagsWrittenTwice(E2ETest):
    def test_a_tag_written_twice_in_one_map_is_warned_with_both_places(self):
        first, later = free_port(), free_port()
        text = (
            '{\n'
            '  inbounds: {\n'
            '    m: {type: "mix", address: "127.0.0.1", port: %d},\n'
            '    m: {type: "mix", address: "127.0.0.1", port: %d},\n'
            '  },\n'
            '  outbounds: {servers: {direct: {type: "direct"}}},\n'
            '  dns: {servers: {d: {type: "udp", address: "127.0.0.1", outbound: "direct"}}},\n'
            '  // a record key written twice keeps its last value without a word\n'
            '  router: {rules: [], rules: []},\n'
            '  log: {level: "info", color: false},\n'
            '}\n' % (first, later))
        k = self.start_proxy(text, ports=(later,))
        warned = [line.split(": ", 1)[1] for line in k.output("out") if line.startswith(" WARN ")]
        self.assertEqual(warned, ["tag m written twice in inbounds, at line 3 column 5 and at line 4 column 5: the "
                                  "later one is used and the first is left out"])


class ChosenPorts(E2ETest):
    def test_a_port_of_0_is_logged_as_the_port_the_system_chose(self):
        config = proxy_config({"m": {"type": "mix", "address": "127.0.0.1", "port": 0}})
        config["observe"] = {"enabled": True}
        config["api"] = {"address": "127.0.0.1", "port": 0, "password": ""}
        k = self.start_proxy(config)
        mix = k.wait_for_line(r"Mix Inbound listening on 127\.0\.0\.1:\d+")
        api = k.wait_for_line(r"Core API server listening on 127\.0\.0\.1:\d+")
        for line in (mix, api):
            port = int(line.rsplit(":", 1)[1])
            self.assertNotEqual(port, 0, line)
            socket.create_connection(("127.0.0.1", port), timeout=5).close()


if __name__ == "__main__":
    main()
