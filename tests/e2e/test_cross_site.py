"""Requests that a browser sends for pages of other sites, spoken with curl to the control API, the
management server and the control API it forwards: without a password they are refused before
anything runs, with a password every origin is served as before."""

import json
import os
import subprocess

from harness import E2ETest, free_port, main, wait_for_port, wait_until
from test_manage import RunPassword, curl

FOREIGN = "https://evil.example"
LOOPBACK_PAGE = "http://localhost:5173"
# What a refused /request would have fetched: a port nothing listens on.
UNUSED_PORT = free_port()
JSON = ["-H", "Content-Type: application/json"]


def foreign_forms(port):
    """Header sets a browser sends for a foreign page: an Origin, an image's GET (Sec-Fetch-Site
    without Origin), and a page whose own name was rebound to this machine."""
    return {
        "origin": ["-H", f"Origin: {FOREIGN}"],
        "origin of a sibling site": ["-H", "Origin: https://127.0.0.1.evil.example", "-H", "Sec-Fetch-Site: cross-site"],
        "cross-site fetch": ["-H", "Sec-Fetch-Site: cross-site"],
        "same-site fetch": ["-H", "Sec-Fetch-Site: same-site"],
        "rebound name": ["-H", f"Host: rebound.example:{port}", "-H", "Sec-Fetch-Site: same-origin"],
    }


def request_args(method, path, body, base):
    args = ["-X", method, f"{base}{path}"]
    if body is not None:
        args = [*JSON, "--data-binary", body, *args]
    return args


# Every route of the control API, with a body that would change something.
CORE_ROUTES = [
    ("GET", "/observe", None), ("GET", "/outbounds", None), ("PUT", "/selector", '{"outbound":"g","selected":"d"}'),
    ("GET", "/mode", None), ("PUT", "/mode", '{"mode":"direct"}'), ("GET", "/connections", None),
    ("DELETE", "/connections?all=true", None), ("GET", "/trace?tag=d", None),
    ("GET", f"/request?tag=d&url=http://127.0.0.1:{UNUSED_PORT}/", None), ("GET", "/quit", None), ("GET", "/traffic", None),
    ("GET", "/nowhere", None),
]


GRANTS = ("access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers",
          "access-control-max-age")


def curl_each(requests):
    """(status, body size, the cross-origin headers' values, each in brackets) of each request (a
    list of curl arguments), all made by one curl."""
    form = " ".join(["%{http_code}", "%{size_download}", *(f"[%header{{{h}}}]" for h in GRANTS)]) + "\n"
    cmd = ["curl"]
    for i, args in enumerate(requests):
        cmd += (["--next"] if i else []) + ["-s", "--max-time", "10", "-o", "/dev/null", "-w", form, *args]
    # A request that finds no server (a core stopped meanwhile) reads as status 0.
    out = subprocess.run(cmd, capture_output=True, timeout=60).stdout.decode().splitlines()
    assert len(out) == len(requests), out
    answers = []
    for line in out:
        status, size, grants = line.split(" ", 2)
        answers.append((int(status), int(size), grants))
    return answers


NO_GRANT = " ".join(["[]"] * len(GRANTS))


def assert_refused(test, base, routes, forms, why):
    """Each route with each foreign form answers a bare 403 without a cross-origin grant, and so
    does a foreign preflight."""
    requests, names = [], []
    for method, path, body in routes:
        for name, headers in forms.items():
            requests.append([*headers, *request_args(method, path, body, base)])
            names.append(f"{why}: {method} {path} with {name}")
        requests.append(["-X", "OPTIONS", "-H", f"Origin: {FOREIGN}", "-H", f"Access-Control-Request-Method: {method}",
                         f"{base}{path}"])
        names.append(f"{why}: preflight of {method} {path}")
    for name, answer in zip(names, curl_each(requests)):
        test.assertEqual(answer, (403, 0, NO_GRANT), name)


class CrossSite(E2ETest):
    def start_core(self, password):
        self.port = free_port()
        self.write_config({
            "inbounds": {}, "outbounds": {"servers": {"d": {"type": "direct"}}, "final_outbound": "d"},
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                          "outbound": "d"}}},
            "router": {}, "observe": {"enabled": True},
            "api": {"address": "127.0.0.1", "port": self.port, "password": password},
            "log": {"level": "debug", "color": False},
        })
        p = self.korvane("-c", "config.json")
        p.wait_for_line(rf"Core API server listening on 127\.0\.0\.1:{self.port}")
        wait_for_port(self.port)
        self.base = f"http://127.0.0.1:{self.port}"
        return p

    def test_control_api_without_a_password(self):
        p = self.start_core("")
        b = self.base
        assert_refused(self, b, CORE_ROUTES, foreign_forms(self.port), "control API")
        # Nothing was done: the mode is the first one and the core still runs.
        self.assertEqual(curl(f"{b}/mode")[:3:2], (200, '{"mode":"rule"}'))
        self.assertIsNone(p.proc.poll())
        self.assertFalse(any("shutdown signal" in line for line in p.output()))

        # A page on loopback, the server's own page and a client that is no browser are served.
        status, head, _ = curl("-H", f"Origin: {LOOPBACK_PAGE}", "-H", "Sec-Fetch-Site: cross-site",
                               *request_args("PUT", "/mode", '{"mode":"direct"}', b))
        self.assertEqual(status, 200)
        self.assertIn("access-control-allow-origin: *", head)
        status, head, body = curl("-H", f"Origin: {b}", "-H", "Sec-Fetch-Site: same-origin", f"{b}/mode")
        self.assertEqual((status, body), (200, '{"mode":"direct"}'))
        self.assertIn("access-control-allow-origin: *", head)
        self.assertEqual(curl_each([["-X", "OPTIONS", "-H", f"Origin: {LOOPBACK_PAGE}", f"{b}/mode"]]), [
            (204, 0, "[*] [GET, PUT, DELETE, POST, OPTIONS] [Content-Type, Authorization] [86400]")])
        self.assertEqual(curl("-H", f"Host: localhost:{self.port}", f"{b}/mode")[0], 200)
        self.assertEqual(curl(f"{b}/quit")[0], 200)
        p.wait_for_line("Received API shutdown signal, shutting down...")

    def test_control_api_with_a_password_serves_every_origin(self):
        self.start_core("pw")
        b = self.base
        status, head, _ = curl("-X", "OPTIONS", "-H", f"Origin: {FOREIGN}", f"{b}/mode")
        self.assertEqual(status, 204)
        for line in ("access-control-allow-origin: *", "access-control-allow-methods: get, put, delete, post, options",
                     "access-control-allow-headers: content-type, authorization", "access-control-max-age: 86400"):
            self.assertIn(line, head)
        status, head, _ = curl("-H", f"Origin: {FOREIGN}", f"{b}/mode")
        self.assertEqual(status, 401)
        self.assertIn("access-control-allow-origin: *", head)
        status, head, _ = curl("-H", f"Origin: {FOREIGN}", "-H", "Sec-Fetch-Site: cross-site", "-H",
                               "Authorization: Bearer pw", *request_args("PUT", "/mode", '{"mode":"proxy"}', b))
        self.assertEqual(status, 200)
        self.assertIn("access-control-allow-origin: *", head)
        self.assertNotIn("access-control-max-age", head)
        self.assertEqual(curl("-H", "Authorization: pw", f"{b}/mode")[2], '{"mode":"proxy"}')


class CrossSiteManage(RunPassword, E2ETest):
    dns_port = free_port()

    def core_config(self, api_port, password=""):
        return json.dumps({
            "inbounds": {}, "outbounds": {"servers": {"d": {"type": "direct"}}, "final_outbound": "d"},
            "router": {}, "observe": {"enabled": True},
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": self.dns_port,
                                          "outbound": "d"}}},
            "api": {"address": "127.0.0.1", "port": api_port, "password": password},
            "log": {"level": "info", "color": False},
        })

    def start_manager(self, *extra):
        self.port = free_port()
        self.work = self.path("work")
        web = self.path("web")
        os.makedirs(web)
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("<!doctype html><title>app</title>")
        p = self.korvane("--manage", "--host", "127.0.0.1", "--port", str(self.port), "--work-dir", self.work,
                         "--web-dir", web, *extra, env={"NO_COLOR": "1"})
        p.wait_for_line(r"Manage server listening on ")
        wait_for_port(self.port)
        self.base = f"http://127.0.0.1:{self.port}"
        self.take_run_password(self.work, extra)
        return p

    def start_core(self, api_port, password="", auth=(), action="start"):
        b = self.base
        status, _, _ = self.curl(*auth, *request_args("PUT", "/api/core/config",
                                                 json.dumps({"config": self.core_config(api_port, password)}), b))
        self.assertEqual(status, 200)
        started = json.loads(self.curl(*auth, "-X", "POST", f"{b}/api/core/{action}")[2])
        self.assertEqual(started["status"], action + "ed", started)
        self.wait_for_core_log(f"Core API server listening on 127.0.0.1:{api_port}", auth)
        wait_for_port(api_port)
        return started["pid"]

    def wait_for_core_log(self, needle, auth=()):
        logs = []

        def logged():
            nonlocal logs
            logs = json.loads(self.curl(*auth, f"{self.base}/api/core/logs?tail=500")[2])["logs"]
            return any(needle in e["message"] for e in logs)
        wait_until(logged, f"{needle!r} in the core's output", timeout=15, interval=0.1, detail=lambda: logs)

    def test_every_route_without_a_password(self):
        m = self.start_manager()
        b = self.base
        api = free_port()
        pid = self.start_core(api)
        other = free_port()
        routes = [
            ("PUT", "/api/core/config", json.dumps({"config": self.core_config(other)})),
            ("PUT", "/api/core/path", '{"core_path":"/bin/false"}'),
            ("POST", "/api/core/start", None), ("POST", "/api/core/stop", None),
            ("POST", "/api/core/restart", None), ("GET", "/api/core/status", None),
            ("GET", "/api/core/workspace", None), ("GET", "/api/core/logs", None),
            ("GET", "/api/persist/k", None), ("PUT", "/api/persist/k", '"v"'),
            ("DELETE", "/api/persist/k", None), ("DELETE", "/api/persist", None),
            ("GET", "/api/system/info", None), ("GET", "/api/system/cpu", None),
            ("GET", "/api/system/memory", None), ("GET", "/api/system/disks", None),
            ("GET", "/api/health", None), ("GET", "/", None), ("GET", "/index.html", None),
            # The forwarded control API.
            ("GET", "/observe", None), ("GET", "/outbounds", None), ("GET", "/mode", None),
            ("PUT", "/mode", '{"mode":"direct"}'), ("GET", "/connections", None),
            ("DELETE", "/connections?all=true", None), ("GET", "/selector", None),
            ("PUT", "/selector", '{"outbound":"g","selected":"d"}'), ("GET", "/trace?tag=d", None),
            ("GET", f"/request?tag=d&url=http://127.0.0.1:{UNUSED_PORT}/", None), ("GET", "/quit", None),
            ("GET", "/traffic", None),
        ]
        assert_refused(self, b, routes, foreign_forms(self.port), "management server")

        # Nothing was done: the same core runs with its configuration, path, mode and no settings.
        st = json.loads(self.curl(f"{b}/api/core/status")[2])
        self.assertEqual((st["running"], st["pid"], st["config_api_port"]), (True, pid, api))
        self.assertNotEqual(st["core_path"], "/bin/false")
        self.assertEqual(json.loads(self.curl(f"{b}/api/health")[2])["persist_entries"], 0)
        self.assertEqual(curl(f"http://127.0.0.1:{api}/mode")[2], '{"mode":"rule"}')
        with open(os.path.join(self.work, "config.json")) as f:
            self.assertEqual(f.read(), self.core_config(api))
        self.assertFalse(any("shutdown signal" in e["message"]
                             for e in json.loads(self.curl(f"{b}/api/core/logs?tail=500")[2])["logs"]))

        # The web application's own page, a page on loopback and a plain client are served.
        own = ["-H", f"Origin: {b}", "-H", "Sec-Fetch-Site: same-origin"]
        status, head, _ = self.curl(*own, *request_args("PUT", "/mode", '{"mode":"direct"}', b))
        self.assertEqual(status, 200)
        self.assertIn("access-control-allow-origin: *", head)
        self.assertEqual(curl(f"http://127.0.0.1:{api}/mode")[2], '{"mode":"direct"}')
        status, head, _ = self.curl("-H", f"Origin: {LOOPBACK_PAGE}", "-H", "Sec-Fetch-Site: cross-site",
                               *request_args("PUT", "/api/persist/k", '"v"', b))
        self.assertEqual(status, 200)
        self.assertIn("access-control-allow-origin: *", head)
        self.assertEqual(self.curl(*own, f"{b}/index.html")[0], 200)
        self.assertEqual(json.loads(self.curl(f"{b}/api/health")[2])["persist_entries"], 1)
        m.wait_for_line(r"WARN korvane: No --password given: .* requests that web pages of other sites send are "
                        r"refused")

    def test_a_password_serves_every_origin(self):
        self.start_manager("--password", "pw")
        b = self.base
        foreign = ["-H", f"Origin: {FOREIGN}", "-H", "Sec-Fetch-Site: cross-site"]
        auth = ["-H", "Authorization: Bearer pw"]
        status, head, _ = self.curl("-X", "OPTIONS", "-H", f"Origin: {FOREIGN}", f"{b}/api/core/config")
        self.assertEqual(status, 204)
        self.assertIn("access-control-max-age: 86400", head)
        status, head, _ = self.curl(*foreign, f"{b}/api/core/status")
        self.assertEqual(status, 401)
        self.assertIn("access-control-allow-origin: *", head)
        api = free_port()
        self.start_core(api, password="pw", auth=[*foreign, *auth])

        # The forwarded control API: the core's own password decides, for every origin.
        status, head, _ = self.curl(*foreign, f"{b}/mode")
        self.assertEqual(status, 401)
        self.assertIn("access-control-allow-origin: *", head)
        status, head, body = self.curl(*foreign, *auth, *request_args("PUT", "/mode", '{"mode":"proxy"}', b))
        self.assertEqual(status, 200, body)
        self.assertIn("access-control-allow-origin: *", head)
        self.assertNotIn("access-control-max-age", head)
        self.assertEqual(self.curl("-H", "Authorization: pw", f"http://127.0.0.1:{api}/mode")[2], '{"mode":"proxy"}')
        status, head, _ = self.curl("-X", "OPTIONS", "-H", f"Origin: {FOREIGN}", f"{b}/mode")
        self.assertEqual(status, 204)
        self.assertIn("access-control-allow-origin: *", head)

        # A core without a password of its own refuses what the manager lets through to it: nothing
        # on the way checked a password.
        self.start_core(free_port(), auth=[*foreign, *auth], action="restart")
        self.assertEqual(self.curl(*foreign, *auth, *request_args("PUT", "/mode", '{"mode":"proxy"}', b))[0], 403)


if __name__ == "__main__":
    main()
