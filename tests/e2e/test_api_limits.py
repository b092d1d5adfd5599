"""What one unauthenticated client may cost the control API of a running core, seen with curl."""

import json
import subprocess

from harness import E2ETest, free_port, main, wait_for_port


def curl(*args):
    """(status, body) of one curl call."""
    out = subprocess.run(["curl", "-s", "--max-time", "10", "-w", "\n%{http_code}", *args],
                         capture_output=True, check=True, timeout=20).stdout.decode()
    body, _, status = out.rpartition("\n")
    return int(status), body


class ApiLimits(E2ETest):
    def start_core(self):
        self.port = free_port()
        self.write_config({
            "inbounds": {},
            "outbounds": {"servers": {"d": {"type": "direct"}}, "final_outbound": "d"},
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                          "outbound": "d"}}},
            "router": {},
            "observe": {"enabled": True},
            "api": {"address": "127.0.0.1", "port": self.port, "password": "pw"},
            "log": {"level": "info", "color": False},
        })
        p = self.korvane("-c", "config.json")
        p.wait_for_line(rf"Core API server listening on 127\.0\.0\.1:{self.port}")
        wait_for_port(self.port)
        return p

    def test_deeply_nested_body_is_refused_and_the_core_lives_on(self):
        p = self.start_core()
        base = f"http://127.0.0.1:{self.port}"
        depth = 100000
        with open(self.path("deep.json"), "w") as f:
            f.write("[" * depth + "]" * depth)
        status, body = curl("-X", "PUT", "-H", "Content-Type: application/json",
                            "--data-binary", "@" + self.path("deep.json"), f"{base}/mode")
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith("Failed to parse the request body as JSON: "), body)
        self.assertIsNone(p.proc.poll())
        status, body = curl("-H", "Authorization: pw", f"{base}/mode")
        self.assertEqual((status, json.loads(body)), (200, {"mode": "rule"}))


if __name__ == "__main__":
    main()
