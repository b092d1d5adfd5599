"""The executable's roads: command line, configuration errors, start, and the ordered shutdown."""

import os
import signal
import subprocess
import time
import urllib.request

from harness import E2ETest, free_port, main

# A DNS server that is never asked: nothing in these runs resolves a name.
BASE = ('outbounds: { servers: { out: { type: "direct" } } }, router: {}, '
        'dns: { servers: { local: { type: "udp", address: "127.0.0.1", port: 53, outbound: "out" } } }')
# No listeners: the core runs until a signal.
MINIMAL = '{ %s, log: { level: "debug", color: false } }' % BASE


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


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
        for option in ("--config", "--elevate-no-show-window", "--web-dir", "配置文件路径（核心模式）"):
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
        deadline = time.monotonic() + 10
        text = ""
        while time.monotonic() < deadline and "Proxy started" not in text:
            time.sleep(0.05)
            if os.path.exists(log_path):
                text = read(log_path)
        self.assertIn("Proxy started", text)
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
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.05)
            text = read(log_path) if os.path.exists(log_path) else ""
            if "Proxy started" in text or os.path.exists(self.path("proxy.log.old")):
                break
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
