"""Mistakes a new user makes in the configuration, and what korvane says about each: a warning
for what it skips, and for what stops it a line that names the place, on standard error."""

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


if __name__ == "__main__":
    main()
