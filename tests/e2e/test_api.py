"""The control API of a running core, spoken to with curl on loopback."""

import json
import subprocess
import sys

from harness import E2ETest, free_port, main, wait_for_port


def curl(*args):
    """(status, headers text, body) of one curl call."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args],
                         capture_output=True, check=True, timeout=20).stdout.decode()
    head, _, body = out.partition("\r\n\r\n")
    return int(head.split()[1]), head.lower(), body


def dns_through(outbound):
    """A DNS server that nothing here asks: the addresses in these tests are literals."""
    return {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                  "outbound": outbound}}}


class ControlApi(E2ETest):
    def start_core(self, password="pw", address="127.0.0.1", servers=None, cache=None):
        self.port = free_port()
        servers = servers or {"d": {"type": "direct"}}
        self.write_config({
            "outbounds": {"servers": servers},
            "dns": dns_through(next(iter(servers))),
            "cache": cache or {},
            "router": {},
            "observe": {"enabled": True},
            "api": {"address": address, "port": self.port, "password": password},
            "log": {"level": "debug", "color": False},
        })
        p = self.korvane("-c", "config.json")
        p.wait_for_line(r"Core API server listening on " + address.replace(".", r"\.") + f":{self.port}")
        wait_for_port(self.port)
        self.base = f"http://127.0.0.1:{self.port}"
        return p

    def test_quit_runs_the_ordered_shutdown(self):
        p = self.start_core()
        status, head, body = curl(f"{self.base}/quit")
        self.assertEqual((status, body), (401, ""))
        self.assertIn("access-control-allow-origin: *", head)
        status, head, _ = curl("-X", "OPTIONS", f"{self.base}/quit")
        self.assertEqual(status, 204)
        self.assertIn("access-control-max-age: 86400", head)
        self.assertEqual(curl("-X", "POST", f"{self.base}/quit")[0], 405)
        self.assertEqual(curl(f"{self.base}/nothing")[0], 404)
        status, _, body = curl("-X", "PUT", "-H", "Content-Type: application/json", "-d", "[\"g\"]",
                               f"{self.base}/selector")
        self.assertEqual(status, 422)
        self.assertIn("struct SelectorUpdate with 2 elements", body)
        self.assertEqual(curl("-X", "PUT", "-H", "Authorization: Bearer pw", "-H", "Content-Type: application/json",
                              "-d", '{"outbound":"g","selected":"a"}', f"{self.base}/selector")[0], 404)

        status, _, body = curl("-H", "Authorization: pw", f"{self.base}/quit")
        self.assertEqual((status, body), (200, ""))
        self.assertEqual(p.wait(), 0)
        self.assert_lines_in_order(p.output("out"), [
            "Received API shutdown signal, shutting down...", "Stopping inbound listeners...",
            "Core API server exited", "All Exited."])

    def test_selection_survives_a_restart(self):
        servers = {"d1": {"type": "direct"}, "d2": {"type": "direct"},
                   "g": {"type": "selector", "outbounds": ["d1", "d2"], "default_outbound": "d1", "cache": "sel"}}
        cache = {"sel": {"memory_size": 10, "path": self.path("sel.db")}}
        auth = ["-H", "Authorization: pw", "-H", "Content-Type: application/json"]
        p = self.start_core(servers=servers, cache=cache)
        put = lambda body: curl("-X", "PUT", *auth, "-d", json.dumps(body), f"{self.base}/selector")[0]
        self.assertEqual(put({"outbound": "g", "selected": "nope"}), 400)
        self.assertEqual(put({"outbound": "d1", "selected": "d2"}), 404)
        self.assertEqual(put(["g", "d2"]), 200)
        p.wait_for_line(r"Selector \[g\] persisted selection to disk: d2")
        self.assertEqual(curl("-H", "Authorization: pw", f"{self.base}/quit")[0], 200)
        self.assertEqual(p.wait(), 0)

        p = self.start_core(servers=servers, cache=cache)
        p.wait_for_line(r"selector \[g\] restored cached selection: d2")
        self.assertEqual(put({"outbound": "g", "selected": "d2"}), 200)
        p.wait_for_line(r"Selector \[g\] already selected: d2")

    def serve_files(self):
        web_port = free_port()
        with open(self.path("hello.txt"), "wb") as f:
            f.write(b"hi \xff there")
        self.peer([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", self.dir,
                   str(web_port)], port=web_port)
        return f"http://127.0.0.1:{web_port}"

    def test_request_probe_refusals(self):
        url = self.serve_files()
        self.start_core(password="")
        self.assertEqual(curl(f"{self.base}/request?tag=nope&url={url}/")[0], 404)
        status, _, body = curl(f"{self.base}/request?tag=d")
        self.assertEqual((status, body), (400, "Failed to deserialize query string: missing field `url`"))
        self.assertEqual(curl(f"{self.base}/request?tag=d&url={url}/&max_redirects=-1")[0], 400)
        closed = free_port()
        self.assertEqual(curl(f"{self.base}/request?tag=d&url=http://127.0.0.1:{closed}/")[0], 502)

    def test_request_probe_through_an_outbound(self):
        url = self.serve_files()
        self.start_core(password="")
        status, _, body = curl(f"{self.base}/request?tag=d&url={url}/hello.txt")
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(list(answer), ["status", "headers", "body", "duration_ms"])
        self.assertEqual((answer["status"], answer["body"]), (200, "hi \ufffd there"))
        self.assertEqual(answer["headers"]["content-length"], "10")
        status, _, body = curl(f"{self.base}/request?tag=d&url={url}/missing")
        self.assertEqual((status, json.loads(body)["status"]), (200, 404))

    def test_no_password_on_a_wildcard_address_is_warned_about(self):
        p = self.start_core(password="", address="0.0.0.0")
        p.wait_for_line(r"WARN .*without a password")
        self.assertEqual(curl(f"{self.base}/quit")[0], 200)
        self.assertEqual(p.wait(), 0)

    def test_api_address_errors_fail_start_up(self):
        for address, message in (("::", "Invalid API address ':::{port}': invalid socket address syntax"),
                                 ("localhost", "Invalid API address 'localhost:{port}'")):
            with self.subTest(address=address):
                port = free_port()
                self.write_config({"outbounds": {"servers": {"d": {"type": "direct"}}}, "dns": dns_through("d"),
                                   "router": {}, "observe": {"enabled": True},
                                   "api": {"address": address, "port": port, "password": ""}})
                code, _, err = self.run_korvane("-c", "config.json")
                self.assertEqual(code, 1)
                text = "\n".join(err)
                self.assertIn("Failed to init API", text)
                self.assertIn(message.format(port=port), text)


if __name__ == "__main__":
    main()
