"""The control API of a running core, spoken to with curl on loopback."""

import subprocess

from harness import E2ETest, free_port, main, wait_for_port


def curl(*args):
    """(status, headers text, body) of one curl call."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args],
                         capture_output=True, check=True, timeout=20).stdout.decode()
    head, _, body = out.partition("\r\n\r\n")
    return int(head.split()[1]), head.lower(), body


class ControlApi(E2ETest):
    def start_core(self, password="pw", address="127.0.0.1"):
        self.port = free_port()
        self.write_config({
            "outbounds": {"servers": {}},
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
        lines = p.output("out")
        order = ["Received API shutdown signal, shutting down...", "Stopping inbound listeners...",
                 "Core API server exited", "All Exited."]
        positions = []
        for needle in order:
            found = [i for i, l in enumerate(lines) if needle in l]
            self.assertTrue(found, f"{needle!r} missing in {lines}")
            positions.append(found[0])
        self.assertEqual(positions, sorted(positions), lines)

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
                self.write_config({"outbounds": {"servers": {}}, "router": {}, "observe": {"enabled": True},
                                   "api": {"address": address, "port": port, "password": ""}})
                code, _, err = self.run_korvane("-c", "config.json")
                self.assertEqual(code, 1)
                text = "\n".join(err)
                self.assertIn("Failed to init API", text)
                self.assertIn(message.format(port=port), text)


if __name__ == "__main__":
    main()
