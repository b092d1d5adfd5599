"""The example configurations under examples/ (its *.json5 and *.json files) run as they are: each one that needs neither root nor a real server
starts and stops cleanly on free loopback ports, and the manage-mode example runs as a managed core."""

import json
import os
import re
import signal
import urllib.request

from harness import E2ETest, free_port, free_udp_and_tcp_port, main, wait_for_port, wait_until

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")

# Every other file is started; these only load (the configuration tests check that).
NOT_STARTED = {
    "tun-auto-route.json5": "needs root and changes the machine's routes",
    "geoip.json5": "downloads its database at start",
}



def is_example(name):
    """A configuration, not what a run from the folder leaves beside it (a cache database, a
    restore file and its lock)."""
    return name.endswith((".json5", ".json")) and not name.endswith(".korvane-restore.json")


PORT = re.compile(r'(\bport"?\s*:\s*)(\d+)')
# The public resolver the examples name: a test never sends it a query.
PUBLIC_RESOLVER = re.compile(r'"1\.1\.1\.1"')


def on_free_ports(text):
    """The example with every port number replaced by a free one, the same number by the same
    port, so that what the file pairs stays paired, and its DNS server on loopback (at a free
    port nothing answers on): whatever the example resolves stays on the machine."""
    chosen = {}

    def swap(m):
        if m.group(2) not in chosen:
            chosen[m.group(2)] = str(free_udp_and_tcp_port())
        return m.group(1) + chosen[m.group(2)]

    return PORT.sub(swap, PUBLIC_RESOLVER.sub('"127.0.0.1"', text)), chosen


def read_example(name):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
        return f.read()


def request(method, url, body=None, password=None):
    headers = {"Content-Type": "application/json"}
    if password:
        headers["Authorization"] = "Bearer " + password
    req = urllib.request.Request(url, data=body, method=method, headers=headers)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read().decode()


class Examples(E2ETest):
    def test_each_example_starts_and_stops(self):
        names = sorted(n for n in os.listdir(EXAMPLES) if is_example(n) and n not in NOT_STARTED)
        self.assertIn("config.json5", names)
        for name in names:
            self.assertNotIn("1.1.1.1", on_free_ports(read_example(name))[0], name)
        # Group probes ask a trace URL through their members: here it is a closed local port.
        env = {"KORVANE_TEST_TRACE_URL": f"http://127.0.0.1:{free_port()}/trace"}
        for name in names:
            with self.subTest(example=name):
                text, _ = on_free_ports(read_example(name))
                self.write_config(text, name)
                p = self.korvane("-c", name, env=env)
                p.wait_for_line(r"Init ok\. Running\.\.\.", timeout=20)
                p.signal(signal.SIGINT)
                self.assertEqual(p.wait(), 0, "\n".join(p.output()))
                self.assertIn("All Exited.", p.output("out")[-1])

    def test_manage_core_example_runs_as_a_managed_core(self):
        port = free_port()
        work = self.path("work")
        m = self.korvane("--manage", "--host", "127.0.0.1", "--port", str(port), "--work-dir", work,
                         env={"NO_COLOR": "1"})
        m.wait_for_line(r"Manage server listening on ")
        wait_for_port(port)
        base = f"http://127.0.0.1:{port}"
        with open(os.path.join(work, "manage-password"), encoding="ascii") as f:
            pw = f.read().strip()
        core, ports = on_free_ports(read_example("manage-core.json"))
        api_port = ports["9093"]
        self.assertEqual(request("PUT", f"{base}/api/core/config", json.dumps({"config": core}).encode(), pw)[0], 200)
        self.assertEqual(request("POST", f"{base}/api/core/start", password=pw)[0], 200)
        logs = []

        def started():
            nonlocal logs
            logs = [e["message"] for e in json.loads(request("GET", f"{base}/api/core/logs?tail=500", password=pw)[1])["logs"]]
            return any("Init ok. Running..." in line for line in logs)
        wait_until(started, "the core's ready line", timeout=20, interval=0.1, detail=lambda: logs)
        # `log.color` false: the captured lines are plain text.
        self.assertFalse([line for line in logs if "\x1b[" in line], logs)
        # The manager forwards the core's control API, found from the stored `api.port`.
        self.assertEqual(request("GET", f"{base}/mode"), (200, '{"mode":"rule"}'))
        self.assertEqual(request("GET", f"http://127.0.0.1:{api_port}/mode"), (200, '{"mode":"rule"}'))
        self.assertEqual(request("POST", f"{base}/api/core/stop", password=pw), (200, '{"status":"stopped"}'))


if __name__ == "__main__":
    main()
