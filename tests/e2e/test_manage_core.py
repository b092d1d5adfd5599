"""Manage mode with real cores: a korvane core started, restarted and stopped through the
management API with its output captured, its control API forwarded, and a core that ignores
/quit and SIGTERM ended all the same."""

import json
import os
import subprocess

from harness import KORVANE_BIN, E2ETest, free_port, main, wait_for_port, wait_until
from test_manage import RunPassword, curl



def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


class ManagedCore(RunPassword, E2ETest):
    def start_manager(self, core_path=None):
        self.port = free_port()
        self.work = self.path("work")
        args = ["--manage", "--host", "127.0.0.1", "--port", str(self.port), "--work-dir", self.work]
        if core_path:
            args += ["--core-path", core_path]
        p = self.korvane(*args, env={"NO_COLOR": "1"})
        p.wait_for_line(r"Manage server listening on ")
        wait_for_port(self.port)
        self.base = f"http://127.0.0.1:{self.port}"
        self.read_run_password(self.work)
        return p

    def wait_for_log(self, needle, timeout=15.0):
        logs = []

        def logged():
            nonlocal logs
            logs = json.loads(self.curl(f"{self.base}/api/core/logs?tail=500")[2])["logs"]
            return any(needle in e["message"] for e in logs)
        wait_until(logged, f"{needle!r} in the core's output", timeout=timeout, interval=0.1, detail=lambda: logs)
        return logs

    dns_port = free_port()

    def core_config(self, api_port, password=""):
        return json.dumps({
            "inbounds": {}, "outbounds": {"servers": {"d": {"type": "direct"}}, "final_outbound": "d"},
            "router": {}, "observe": {"enabled": True},
            # Nothing here resolves a name: the DNS server only has to exist.
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": self.dns_port,
                                          "outbound": "d"}}},
            "api": {"address": "127.0.0.1", "port": api_port, "password": password},
            "log": {"level": "info", "color": False},
        })

    def test_real_core_started_forwarded_restarted_and_stopped(self):
        # Without --core-path the manager starts its own executable.
        m = self.start_manager()
        m.wait_for_line("  core_path: " + os.path.realpath(KORVANE_BIN))
        api = free_port()
        b = self.base
        self.assertEqual(self.put_json(f"{b}/api/core/config", json.dumps({"config": self.core_config(api)}))[0], 200)
        status, _, body = self.curl("-X", "POST", f"{b}/api/core/start")
        started = json.loads(body)
        self.assertEqual(list(started), ["pid", "status"])
        self.assertEqual(started["status"], "started")
        pid = started["pid"]
        self.assertTrue(alive(pid))
        m.wait_for_line(rf"Core started with PID: Some\({pid}\)")
        logs = self.wait_for_log(f"Core API server listening on 127.0.0.1:{api}")
        self.assertEqual(list(logs[0]), ["message", "timestamp"])
        self.assertTrue(logs[0]["timestamp"].isdigit())
        self.assertIn("Init ok. Running...", [e["message"].split(": ", 1)[-1] for e in logs])
        wait_for_port(api)
        with open(os.path.join(self.work, "config.json")) as f:
            self.assertEqual(f.read(), self.core_config(api))
        st = json.loads(self.curl(f"{b}/api/core/status")[2])
        self.assertEqual((st["running"], st["pid"], st["config_api_port"]), (True, pid, api))
        self.assertEqual(json.loads(self.curl(f"{b}/api/health")[2])["core_pid"], pid)

        # The control API through the manager.
        status, head, body = self.curl(f"{b}/mode")
        self.assertEqual((status, body), (200, '{"mode":"rule"}'))
        self.assertIn("access-control-allow-origin: *", head)
        self.assertEqual(self.put_json(f"{b}/mode", '{"mode":"direct"}')[0], 200)
        self.assertEqual(curl(f"http://127.0.0.1:{api}/mode")[2], '{"mode":"direct"}')
        self.assertEqual(self.put_json(f"{b}/mode", '{"mode":"nope"}')[0], 422)
        self.assertEqual(self.curl(f"{b}/selector")[0], 405)  # the core's own answer
        self.assertEqual(self.curl("-I", f"{b}/observe")[0], 405)
        self.assertEqual(self.curl(f"{b}/connections?x=1")[0], 200)
        status, _, body = self.curl("-X", "DELETE", f"{b}/connections?all=true")
        self.assertEqual(status, 204)
        with open(self.path("big.json"), "w") as f:
            f.write(" " * (1024 * 1024) + "{}")
        self.assertEqual(self.put_json(f"{b}/mode", "@" + self.path("big.json"))[0], 413)
        # Kept-alive connections to the core are reused; many in a row all get through.
        out = subprocess.run(["curl", "-s", "-w", "%{http_code}\n"] + ["-o", "/dev/null", f"{b}/mode"] * 20,
                             capture_output=True, check=True, timeout=30).stdout.decode().split()
        self.assertEqual(out, ["200"] * 20)

        mark = m.mark()
        status, _, body = self.curl("-X", "POST", f"{b}/api/core/restart")
        restarted = json.loads(body)
        self.assertEqual(restarted["status"], "restarted")
        self.assertNotEqual(restarted["pid"], pid)
        self.assertFalse(alive(pid))
        m.wait_for_line(f"Sent quit signal to core via API port {api}", after=mark)
        self.wait_for_log("Received API shutdown signal")
        wait_for_port(api)
        self.assertEqual(self.curl(f"{b}/mode")[2], '{"mode":"rule"}')

        self.assertEqual(self.curl("-X", "POST", f"{b}/api/core/stop")[2], '{"status":"stopped"}')
        self.assertFalse(alive(restarted["pid"]))
        st = json.loads(self.curl(f"{b}/api/core/status")[2])
        self.assertEqual((st["running"], st["pid"]), (False, None))
        self.assertEqual(self.curl(f"{b}/mode")[:3:2], (503, "core not running"))

    def test_core_api_password_is_the_cores(self):
        m = self.start_manager()
        api = free_port()
        b = self.base
        self.put_json(f"{b}/api/core/config", json.dumps({"config": self.core_config(api, password="core-pw")}))
        self.assertEqual(json.loads(self.curl("-X", "POST", f"{b}/api/core/start")[2])["status"], "started")
        self.wait_for_log("Core API server listening")
        self.assertEqual(curl(f"{b}/mode")[:3:2], (401, ""))
        self.assertEqual(curl("-H", "Authorization: Bearer core-pw", f"{b}/mode")[2], '{"mode":"rule"}')
        # The quit request carries no credentials: the core stays, so the stop ends it.
        mark = m.mark()
        self.curl("-X", "POST", f"{b}/api/core/stop")
        m.wait_for_line("Killing core process...", after=mark)
        self.assertIn("Received external signal, shutting down...", [
            e["message"].split(": ", 1)[-1] for e in json.loads(self.curl(f"{b}/api/core/logs")[2])["logs"]])

    def test_stop_ends_a_core_that_ignores_quit_and_sigterm(self):
        api = free_port()
        script = self.path("stubborn.py")
        with open(script, "w") as f:
            f.write(f"""#!/usr/bin/python3
import http.server, signal, sys
signal.signal(signal.SIGTERM, signal.SIG_IGN)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", {api}), H)
print("stubborn core up", sys.argv[1:], flush=True)
sys.stdout.buffer.write(b"not utf-8: \\xff\\n"); sys.stdout.flush()
s.serve_forever()
""")
        os.chmod(script, 0o700)
        m = self.start_manager(core_path=script)
        b = self.base
        self.put_json(f"{b}/api/core/config", json.dumps({"config": json.dumps({"api": {"port": api}})}))
        pid = json.loads(self.curl("-X", "POST", f"{b}/api/core/start")[2])["pid"]
        logs = self.wait_for_log("stubborn core up")
        self.assertIn("not utf-8: \ufffd", [e["message"] for e in logs])
        wait_for_port(api)
        status, _, body = subprocess.run(
            ["curl", "-s", "-i", "--max-time", "30", *self.auth, "-X", "POST", f"{b}/api/core/stop"],
            capture_output=True, timeout=40).stdout.decode().partition("\r\n\r\n")
        self.assertEqual(body, '{"status":"stopped"}')
        m.wait_for_line("did not end within 5000 ms of SIGTERM, sending SIGKILL")
        self.assert_lines_in_order(m.output(), [
            f"Sent quit signal to core via API port {api}", "Killing core process...",
            "did not end within 5000 ms of SIGTERM, sending SIGKILL"])
        self.assertFalse(alive(pid))


if __name__ == "__main__":
    main()
