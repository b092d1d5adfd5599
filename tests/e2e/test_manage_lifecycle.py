"""Manage mode's hold on its core: a core that fails at its start or ends later is reported as
ended with its exit code, and a manager ended by a signal, or killed, takes its core with it."""

import json
import os
import signal
import socket

from harness import KORVANE_BIN, E2ETest, free_port, main, wait_for_port, wait_until
from test_manage import RunPassword, curl
from test_manage_core import alive


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class CoreLifecycle(RunPassword, E2ETest):
    def start_manager(self, prefix=()):
        """A manager of the korvane core; `prefix` is a command line it is started through."""
        self.port = free_port()
        self.work = self.path("work")
        args = ["--manage", "--host", "127.0.0.1", "--port", str(self.port), "--work-dir", self.work]
        env = {k: v for k, v in os.environ.items() if k != "KORVANE_LOG"}
        m = self.start([*prefix, KORVANE_BIN, *args], env={**env, "NO_COLOR": "1"})
        m.wait_for_line(r"Manage server listening on ")
        wait_for_port(self.port)
        self.base = f"http://127.0.0.1:{self.port}"
        self.read_run_password(self.work)
        return m

    dns_port = free_port()

    def core_config(self, inbound_port=None, api_port=None, log_path=None):
        config = {
            "inbounds": {}, "outbounds": {"servers": {"d": {"type": "direct"}}, "final_outbound": "d"},
            "router": {}, "observe": {"enabled": True},
            # Nothing here resolves a name: the DNS server only has to exist.
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": self.dns_port,
                                          "outbound": "d"}}},
            "log": {"level": "info", "color": False},
        }
        if inbound_port:
            config["inbounds"] = {"m": {"type": "mix", "address": "127.0.0.1", "port": inbound_port}}
        if api_port:
            config["api"] = {"address": "127.0.0.1", "port": api_port, "password": ""}
        if log_path:
            config["log"]["path"] = log_path
        return json.dumps(config)

    def set_config(self, text):
        self.assertEqual(self.put_json(f"{self.base}/api/core/config", json.dumps({"config": text}))[0], 200)

    def status(self):
        return json.loads(self.curl(f"{self.base}/api/core/status")[2])

    def core_pid(self, m, after):
        return int(m.wait_for_line(r"Core started with PID: Some\(\d+\)", after=after).rsplit("(", 1)[1][:-1])

    def test_a_core_that_fails_at_its_start_is_no_start(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen()
        self.addCleanup(held.close)
        taken = held.getsockname()[1]
        cases = [
            ("its port is taken", self.core_config(inbound_port=taken), "Address already in use"),
            ("its configuration fails the schema", json.dumps({"inbounds": 5}), "Error loading configuration:"),
        ]
        m = self.start_manager()
        for name, config, said in cases:
            for route, verb in (("start", "start"), ("restart", "restart")):
                self.set_config(config)
                mark = m.mark()
                status, head, body = self.curl("-X", "POST", f"{self.base}/api/core/{route}")
                pid = self.core_pid(m, mark)
                answer = json.loads(body)
                self.assertEqual((status, list(answer), answer["status"]), (409, ["message", "status"], "error"),
                                 (name, route, body))
                self.assertIn("content-type: application/json", head)
                message = answer["message"]
                self.assertTrue(message.startswith("Core process exited right after its start (exit status: 1); "
                                                   "its last output:\n"), (name, message))
                self.assertIn(said, message, name)
                m.wait_for_line(rf"ERROR korvane::api::management: Failed to {verb} core: Core process exited",
                                after=mark)
                st = self.status()
                self.assertEqual((st["running"], st["pid"], st["exit_code"]), (False, None, 1), (name, route))
                health = json.loads(self.curl(f"{self.base}/api/health")[2])
                self.assertEqual((health["core_running"], health["core_pid"]), (False, None))
                # Reaped: no zombie is left of it.
                self.assertFalse(os.path.exists(f"/proc/{pid}"), (name, route))
                self.assertEqual(m.count("Core process already exited: exit status: 1", after=mark), 1)

        # A core that runs is still started.
        api = free_port()
        self.set_config(self.core_config(api_port=api))
        answer = json.loads(self.curl("-X", "POST", f"{self.base}/api/core/start")[2])
        self.assertEqual(answer["status"], "started")
        st = self.status()
        self.assertEqual((st["running"], st["pid"], st["exit_code"]), (True, answer["pid"], None))

    def test_a_core_that_ends_later_is_reported_ended(self):
        m = self.start_manager()
        api = free_port()
        self.set_config(self.core_config(api_port=api))
        pid = json.loads(self.curl("-X", "POST", f"{self.base}/api/core/start")[2])["pid"]
        wait_for_port(api)
        mark = m.mark()
        # Ended behind the manager's back, through the core's own control API.
        self.assertEqual(curl(f"http://127.0.0.1:{api}/quit")[0], 200)
        wait_until(lambda: not self.status()["running"], "the status to say the core ended", timeout=10)
        st = self.status()
        self.assertEqual((st["running"], st["pid"], st["exit_code"]), (False, None, 0))
        self.assertEqual(json.loads(self.curl(f"{self.base}/api/health")[2])["core_running"], False)
        self.assertFalse(os.path.exists(f"/proc/{pid}"))
        m.wait_for_line("Core process already exited: exit status: 0", after=mark)
        self.assertEqual(self.curl("-X", "POST", f"{self.base}/api/core/stop")[2], '{"status":"stopped"}')
        self.assertEqual(m.count("Core process already exited", after=mark), 1)
        st = self.status()
        self.assertEqual((st["running"], st["exit_code"]), (False, None))

    def test_the_core_ends_with_its_manager(self):
        # SIGINT is sent to a manager started as from a script in the background, which has it
        # ignored from its parent.
        cases = [(signal.SIGTERM, ()), (signal.SIGINT, ("/bin/sh", "-c", 'trap "" INT; exec "$0" "$@"')),
                 (signal.SIGHUP, ()), (signal.SIGKILL, ())]
        for signo, prefix in cases:
            with self.subTest(signal=signo.name):
                m = self.start_manager(prefix)
                inbound, api = free_port(), free_port()
                log = self.path(f"core-{signo.name}.log")
                self.set_config(self.core_config(inbound_port=inbound, api_port=api, log_path=log))
                mark = m.mark()
                answer = json.loads(self.curl("-X", "POST", f"{self.base}/api/core/start")[2])
                self.assertEqual(answer["status"], "started")
                pid = answer["pid"]
                wait_for_port(inbound)
                wait_for_port(api)
                os.kill(m.proc.pid, signo)
                code = m.wait(timeout=20)
                wait_until(lambda: not alive(pid), f"the core to end after {signo.name} to its manager", timeout=10)
                wait_until(lambda: port_free(inbound), "the core's port to be free", timeout=5)
                # The core ran its own shutdown to its end.
                wait_until(lambda: "All Exited." in read_text(log), "the core's last line", timeout=10)
                if signo == signal.SIGKILL:
                    self.assertEqual(code, -signal.SIGKILL)
                    continue
                self.assertEqual(code, 0, signo.name)
                self.assert_lines_in_order(m.output(after=mark), [
                    "INFO korvane: Received external signal, shutting down...",
                    f"Sent quit signal to core via API port {api}", "INFO korvane: Manage server stopped."])


if __name__ == "__main__":
    main()
