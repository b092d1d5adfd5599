"""The executable's roads: command line, configuration errors, start, and the ordered shutdown."""

import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import urllib.request

from harness import KORVANE_BIN, E2ETest, free_port, main, recv_up_to, wait_for_port, wait_until
from test_socks_load import ECHO_SERVER

# A DNS server that is never asked: nothing in these runs resolves a name.
BASE = ('outbounds: { servers: { out: { type: "direct" } } }, router: {}, '
        'dns: { servers: { local: { type: "udp", address: "127.0.0.1", port: 53, outbound: "out" } } }')
# No listeners: the core runs until a signal.
MINIMAL = '{ %s, log: { level: "debug", color: false } }' % BASE


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_if_there(path):
    """The file's text, or nothing while it is not there (a log being rotated)."""
    try:
        return read(path)
    except FileNotFoundError:
        return ""


class CommandLine(E2ETest):
    def test_version_prints_name_and_version(self):
        code, out, _ = self.run_korvane("--version")
        self.assertEqual((code, out), (0, ["korvane 0.1.52"]))

    def test_malformed_command_lines_exit_with_2(self):
        for args in (["--elevate", "--elevate"], ["stray"], ["--port", "65536"],
                     ["--manage=yes"], ["-c", "a", "--config", "b"], ["--config"]):
            with self.subTest(args=args):
                code, _, err = self.run_korvane(*args)
                self.assertEqual(code, 2)
                self.assertTrue(err)

    def test_help_lists_the_options(self):
        code, out, _ = self.run_korvane("--help")
        self.assertEqual(code, 0)
        text = "\n".join(out)
        for option in ("--config", "--elevate-no-show-window", "--web-dir", "配置文件路径（核心模式）",
                       "docs/configuration.md"):
            self.assertIn(option, text)


class ConfigurationErrors(E2ETest):
    def test_missing_file_prints_two_lines_and_exits_1(self):
        code, _, err = self.run_korvane()
        self.assertEqual(code, 1)
        self.assertEqual(err, ["Error loading configuration:",
                               '  configuration file not found: "config.json"'])

    def test_schema_error_names_the_key_path(self):
        self.write_config('{ outbounds: { servers: { x: { type: "direct", port: "80" } } }, router: {} }')
        code, _, err = self.run_korvane("-c", "config.json")
        self.assertEqual(code, 1)
        self.assertEqual(err[0], "Error loading configuration:")
        self.assertTrue(err[1].startswith('  configuration schema error in "config.json":'), err)
        self.assertIn("-> outbounds.servers.x.port: invalid type: string \"80\", expected u16 at line 1 column",
                      err[2])


class Lifecycle(E2ETest):
    def test_sigint_after_start_runs_the_ordered_shutdown(self):
        self.write_config(MINIMAL)
        p = self.korvane("-c", "config.json")
        p.wait_for_line(r"Init ok\. Running\.\.\.")
        p.wait_for_line(r"Proxy started\. Press Ctrl-C to stop\.")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        lines = p.output("out")
        self.assert_lines_in_order(lines, [
            "Init ok. Running...", "Proxy started. Press Ctrl-C to stop.",
            "Received external signal, shutting down...", "Stopping inbound listeners...",
            "signal ", "All Exited."])
        self.assertIn("All Exited.", lines[-1])

    def test_sigterm_is_the_same_stop(self):
        self.write_config(MINIMAL)
        p = self.korvane("-c", "config.json")
        p.wait_for_line(r"Proxy started")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(), 0)
        self.assertIn("All Exited.", p.output("out")[-1])

    def test_log_file_gets_every_line_before_exit(self):
        log_path = self.path("logs/korvane.log")
        self.write_config('{ %s, log: { level: "debug", path: "%s", stdout: false } }' % (BASE, log_path))
        p = self.korvane("-c", "config.json")
        # The file is the only output: poll it.
        self.assertIn("Proxy started", poll_file_for(log_path, "Proxy started"))
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        text = read(log_path)
        self.assertTrue(text.endswith("All Exited.\n"), text[-200:])

    def test_log_file_rotates_to_log_old_at_its_size_limit(self):
        log_path = self.path("proxy.log")
        limit = 400
        self.write_config('{ %s, log: { level: "debug", path: "%s", stdout: false, color: false, max_size: %d } }'
                          % (BASE, log_path, limit))
        p = self.korvane("-c", "config.json")
        # The interrupt is korvane's to handle only from "Proxy started" on, which either file may hold
        # by then; a rotation seen earlier comes before it. Past the deadline (the line rotated out of
        # both files) it is long since handled.
        wait_until(lambda: "Proxy started" in "".join(read_if_there(f) for f in (log_path, self.path("proxy.log.old"))),
                   "the started line in either file", fail=False)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        current = read(log_path)
        rotated = read(self.path("proxy.log.old"))
        for text in (current, rotated):
            self.assertLessEqual(len(text.encode()), limit)
            self.assertTrue(text.endswith("\n"))
            for line in text.splitlines():
                self.assertRegex(line, r"^(TRACE|DEBUG| INFO| WARN|ERROR) src/\S+:\d+: ")
        self.assertTrue(current.endswith("All Exited.\n"))


def socks5_echo(port, target_port, data, timeout=5):
    """A SOCKS5 CONNECT through korvane to 127.0.0.1:target_port; answers what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", target_port))
        reply = recv_up_to(c, 12)
        if reply[:2] != b"\x05\x00" or reply[2:4] != b"\x05\x00":
            return reply
        c.sendall(data)
        return recv_up_to(c, len(data))


def poll_file_for(path, needle, timeout=10.0):
    """The text of `path` once it holds `needle` (or whatever it holds at the deadline)."""
    text = ""

    def holds():
        nonlocal text
        text = read_if_there(path)
        return needle in text
    wait_until(holds, f"{needle!r} in {path}", timeout=timeout, fail=False)
    return text


class ConsoleOutput(E2ETest):
    """Standard output is a copy of the log that may stop taking lines: korvane goes on."""

    def setUp(self):
        super().setUp()
        self.echo_port = free_port()
        self.peer([sys.executable, "-c", ECHO_SERVER, str(self.echo_port)], port=self.echo_port)
        self.socks = free_port()
        self.log_path = self.path("korvane.log")
        self.write_config('{ %s, inbounds: { s: { type: "socks5", address: "127.0.0.1", port: %d } }, '
                          'log: { level: "debug", color: false, path: "%s" } }' % (BASE, self.socks, self.log_path))

    def start_with_stdout(self, write_end):
        env = dict(os.environ)
        env.pop("KORVANE_LOG", None)
        p = subprocess.Popen([KORVANE_BIN, "-c", "config.json"], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                             stdout=write_end, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def serves_and_stops_cleanly(self, p, connections):
        wait_for_port(self.socks)
        for i in range(connections):
            data = b"round %d" % i
            self.assertEqual(socks5_echo(self.socks, self.echo_port, data), data, f"connection {i}")
        self.assertIsNone(p.poll(), "korvane ended")
        self.assertIn("Proxy started", poll_file_for(self.log_path, "Proxy started"))
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=20), 0)
        # A relay that sees its client's close only now may still log after the core's last line.
        log = read(self.log_path)
        self.assertRegex(log, r"(?m): All Exited\.$", log[-600:])
        self.assertTrue(log.endswith("\n"), log[-600:])

    def test_a_reader_that_has_gone_neither_kills_nor_stops_korvane(self):
        # `korvane | head`, once head has ended: every console line meets a broken pipe.
        read_end, write_end = os.pipe()
        os.close(read_end)
        p = self.start_with_stdout(write_end)
        self.serves_and_stops_cleanly(p, 20)

    def test_a_console_nobody_reads_loses_its_lines_and_nothing_else(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        # The smallest pipe: a page of console lines fills it.
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        p = self.start_with_stdout(write_end)
        # Each connection logs several debug lines: far more than the pipe takes.
        self.serves_and_stops_cleanly(p, 200)
        self.assertGreater(len(read(self.log_path)), 4 * 4096)


class FatalLines(E2ETest):
    """A fatal end (exit code 1) always says why on standard error, and on the console too when
    the log shows it there."""

    def test_an_inbound_that_cannot_bind_is_reported_whatever_the_log_shows(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        inbound = 'inbounds: { busy: { type: "socks5", address: "127.0.0.1", port: %d } }' % port
        cases = [
            # (log record, where the line is expected)
            ('{ level: "info", color: false }', ("out", "err")),
            ('{ enable: false, level: "info" }', ("err",)),
            ('{ level: "info", stdout: false }', ("err",)),
            ('{ level: "off", color: false }', ("err",)),
            ('{ level: "info,korvane::proxy=off", color: false }', ("err",)),
            ('{ level: "info", color: false, path: "%s", stdout: false }' % self.path("k.log"), ("err",)),
        ]
        for record, streams in cases:
            with self.subTest(log=record):
                self.write_config("{ %s, %s, log: %s }" % (BASE, inbound, record))
                code, out, err = self.run_korvane("-c", "config.json")
                self.assertEqual(code, 1, (out, err))
                for stream, lines in (("out", out), ("err", err)):
                    shown = [line for line in lines if "Inbound 'busy' error" in line]
                    self.assertEqual(len(shown), 1 if stream in streams else 0, (stream, out, err))
                    for line in shown:
                        self.assertRegex(line, r"^ERROR src/proxy/inbound/inbound\.cpp:\d+: Inbound 'busy' error: "
                                               r"cannot listen on 127\.0\.0\.1:%d$" % port)

    def test_a_fatal_line_is_written_once_where_the_console_is_standard_error(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        inbound = 'inbounds: { busy: { type: "socks5", address: "127.0.0.1", port: %d } }' % taken.getsockname()[1]
        self.write_config('{ %s, %s, log: { level: "info", color: false } }' % (BASE, inbound))
        env = {k: v for k, v in os.environ.items() if k != "KORVANE_LOG"}
        # One pipe for both, as a terminal or 2>&1 gives.
        r = subprocess.run([KORVANE_BIN, "-c", "config.json"], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(r.stdout.decode().count("Inbound 'busy' error"), 1, r.stdout)


class Example(E2ETest):
    def test_bundled_example_proxies_a_download_and_quits_through_the_api(self):
        example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "config.json5")
        port, mixed, web = free_port(), free_port(), free_port()
        text = read(example)
        self.assertIn("port: 7890", text)
        text = text.replace("port: 9090", "port: %d" % port).replace("port: 7890", "port: %d" % mixed)
        self.write_config(text, "example.json5")
        with open(self.path("hello.txt"), "w") as f:
            f.write("hello through the example\n")
        self.peer(["python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", self.dir, str(web)],
                  port=web)
        p = self.korvane("-c", "example.json5")
        p.wait_for_line(r"Proxy started")
        url = "http://127.0.0.1:%d/hello.txt" % web
        # http.server serves no absolute-form targets, so the HTTP side tunnels (CONNECT).
        for proxy in (["-p", "-x", "http://127.0.0.1:%d" % mixed], ["-x", "socks5://127.0.0.1:%d" % mixed]):
            with self.subTest(proxy=proxy[-1]):
                r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "20", *proxy, url],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "hello through the example\n")
        with urllib.request.urlopen("http://127.0.0.1:%d/quit" % port, timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        self.assertEqual(p.wait(), 0)
        self.assertIn("Received API shutdown signal, shutting down...", "\n".join(p.output("out")))


if __name__ == "__main__":
    main()
