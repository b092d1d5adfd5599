"""The control API of a running core, spoken to with curl on loopback."""

import json
import os
import re
import subprocess
import sys

from harness import E2ETest, free_port, main, read_to_end, socks5_connect, wait_for_port, wait_until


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
    def start_core(self, password="pw", address="127.0.0.1", servers=None, cache=None, inbounds=None, env=None):
        self.port = free_port()
        servers = servers or {"d": {"type": "direct"}}
        self.write_config({
            "inbounds": inbounds or {},
            "outbounds": {"servers": servers, "final_outbound": next(iter(servers))},
            "dns": dns_through(next(iter(servers))),
            "cache": cache or {},
            "router": {},
            "observe": {"enabled": True},
            "api": {"address": address, "port": self.port, "password": password},
            "log": {"level": "debug", "color": False},
        })
        p = self.korvane("-c", "config.json", env=env)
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
        mark = p.mark()
        self.assertEqual(put({"outbound": "g", "selected": "d2"}), 200)
        p.wait_for_line(r"Selector \[g\] already selected: d2", after=mark)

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

    def test_mode_observation_and_connection_routes(self):
        closed = free_port()
        socks = free_port()
        servers = {"d": {"type": "direct"}, "g": {"type": "selector", "outbounds": ["d"], "default_outbound": "d"}}
        p = self.start_core(servers=servers, inbounds={"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}},
                            env={"KORVANE_TEST_TRACE_URL": f"http://127.0.0.1:{closed}/cdn-cgi/trace"})
        auth = ["-H", "Authorization: Bearer pw"]
        as_json = ["-H", "Content-Type: application/json"]
        get = lambda path, *extra: curl(*auth, *extra, f"{self.base}{path}")

        status, head, body = get("/mode")
        self.assertEqual((status, body), (200, '{"mode":"rule"}'))
        self.assertIn("content-type: application/json", head)
        self.assertIn("access-control-allow-methods: get, put, delete, post, options", head)
        self.assertNotIn("access-control-max-age", head)
        for body, want in (('{"mode":"direct"}', 200), ('["proxy"]', 200), ("[]", 422), ('{"mode":"Rule"}', 422),
                           ("{", 400)):
            with self.subTest(body=body):
                self.assertEqual(get("/mode", "-X", "PUT", *as_json, "-d", body)[0], want)
        self.assertEqual(get("/mode")[2], '{"mode":"proxy"}')
        # The body is read before the password is checked.
        self.assertEqual(curl("-X", "PUT", "-H", "Content-Type: text/plain", "-d", "x", f"{self.base}/mode")[0], 415)
        self.assertEqual(curl(f"{self.base}/mode")[0], 401)

        status, _, body = get("/observe")
        self.assertEqual(status, 200)
        summary = json.loads(body)
        self.assertEqual(list(summary), ["inbounds", "outbounds", "dns_avg_time_us", "route_avg_time_us",
                                         "memory_usage"])
        self.assertGreater(summary["memory_usage"], 0)
        self.assertEqual(summary["inbounds"]["s"]["protocol"], "socks5")
        self.assertEqual(sorted(summary["outbounds"]), ["d", "g"])
        self.assertEqual(list(summary["outbounds"]["g"]), [
            "protocol", "tcp_conns", "udp_sessions", "upload", "download", "latency", "ip", "loc", "outbounds",
            "selected_node"])
        self.assertEqual((summary["outbounds"]["g"]["outbounds"], summary["outbounds"]["g"]["selected_node"]),
                         (["d"], "d"))
        self.assertIsNone(summary["outbounds"]["d"]["outbounds"])

        self.assertEqual((get("/trace?tag=nope")[0], get("/trace")[0]), (404, 400))
        # A failed trace answers its reason, and says it in the log too.
        mark = p.mark()
        status, _, body = get("/trace?tag=d")
        self.assertEqual(status, 502)
        reason = json.loads(body)["error"]
        self.assertIn("Connection refused", reason)
        p.wait_for_line(r"trace through outbound 'd' failed: " + re.escape(reason), after=mark)
        for selection, want, error in (({"outbound": "nope", "selected": "d"}, 404, "can not find outbound: nope"),
                                       ({"outbound": "d", "selected": "d"}, 404,
                                        "outbound 'd' is a direct outbound, not a selector or urltest group"),
                                       ({"outbound": "g", "selected": "x"}, 400, "'x' is not a member of the group 'g'")):
            with self.subTest(selection=selection):
                status, _, body = get("/selector", "-X", "PUT", "-H", "Content-Type: application/json",
                                      "-d", json.dumps(selection))
                self.assertEqual((status, json.loads(body)), (want, {"error": error}))
        status, _, body = get("/outbounds")
        self.assertEqual(status, 200)
        listed = {e["tag"]: e for e in json.loads(body)}
        self.assertEqual(sorted(listed), ["d", "default_server", "g"])
        self.assertEqual(list(listed["d"]), ["tag", "protocol", "latency", "ip", "loc", "outbounds", "selected_node",
                                             "uplink_path_stats", "downlink_path_stats"])
        self.assertEqual((listed["d"]["latency"], listed["d"]["ip"], listed["d"]["uplink_path_stats"]), (0, "", None))
        self.assertEqual(listed["default_server"]["protocol"], "direct")

        self.assertEqual(get("/connections")[2], "[]")
        self.assertEqual(get("/traffic")[2], "[]")
        say_which = {"error": "say which connections to close: all=true, id={connection id} or outbound={tag}"}
        for query, want, answer in (("", 400, say_which), ("?all=false", 400, say_which), ("?all=maybe", 400, None),
                                    ("?all=true", 204, ""), ("?id=unknown", 404,
                                                              {"error": "no connection has the id unknown"}),
                                    ("?outbound=nobody", 204, "")):
            with self.subTest(query=query):
                status, _, body = get("/connections" + query, "-X", "DELETE")
                self.assertEqual(status, want)
                if answer is not None:
                    self.assertEqual(json.loads(body) if isinstance(answer, dict) else body, answer)
        self.assertEqual(curl("-X", "DELETE", f"{self.base}/connections?all=true")[0], 401)
        status, head, _ = curl("-X", "OPTIONS", f"{self.base}/traffic")
        self.assertEqual(status, 204)
        self.assertIn("access-control-max-age: 86400", head)

    def trace_server(self):
        """A local stand-in for the public trace endpoint."""
        os.makedirs(self.path("www/cdn-cgi"))
        with open(self.path("www/cdn-cgi/trace"), "w") as f:
            f.write("fl=1\nip=127.0.0.1\nloc=ZZ\n")
        port = free_port()
        self.peer([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", self.path("www"),
                   str(port)], port=port)
        return f"http://127.0.0.1:{port}/cdn-cgi/trace"

    def test_url_test_group_follows_the_trace_through_its_members(self):
        trace = self.trace_server()
        ports = [free_port(), free_port()]
        members = [self.peer(["microsocks", "-i", "127.0.0.1", "-p", str(p)], port=p) for p in ports]
        servers = {
            "m1": {"type": "socks5", "address": "127.0.0.1", "port": ports[0], "connect_timeout": 3},
            "m2": {"type": "socks5", "address": "127.0.0.1", "port": ports[1], "connect_timeout": 3},
            # Starts on m2; a wide tolerance then prefers the member listed first while it answers.
            "g": {"type": "UrlTest", "outbounds": ["m1", "m2"], "default_outbound": "m2", "interval": 1,
                  "tolerance": 60000},
        }
        p = self.start_core(password="", servers=servers, env={"KORVANE_TEST_TRACE_URL": trace})
        p.wait_for_line(r"UrlTest \[g\] switching from m2 to m1", timeout=20)
        selected = lambda: {e["tag"]: e for e in json.loads(curl(f"{self.base}/outbounds")[2])}
        listed = selected()
        self.assertEqual(listed["g"]["selected_node"], "m1")
        self.assertEqual((listed["m1"]["ip"], listed["m1"]["loc"]), ("127.0.0.1", "ZZ"))

        status, _, body = curl(f"{self.base}/trace?tag=m2")
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(list(answer), ["ip", "loc", "duration_ms", "uplink_path_stats", "downlink_path_stats"])
        self.assertEqual((answer["ip"], answer["loc"], answer["uplink_path_stats"]), ("127.0.0.1", "ZZ", None))

        mark = p.mark()
        members[0].stop()
        p.wait_for_line(r"UrlTest \[g\] switching from m1 to m2", timeout=20, after=mark)
        self.assertEqual(selected()["g"]["selected_node"], "m2")

    def test_deleting_a_connection_ends_a_live_download(self):
        os.makedirs(self.path("www"))
        size = 256 << 20  # far more than every socket buffer on the way can hold
        with open(self.path("www/big.bin"), "wb") as f:
            f.truncate(size)
        web = free_port()
        self.peer([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", self.path("www"),
                   str(web)], port=web)
        socks = free_port()
        p = self.start_core(password="", inbounds={"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}})
        # A download read slowly, so that it is still running when it is closed.
        client = socks5_connect(socks, web)
        self.addCleanup(client.close)
        client.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        received = 0
        live = []

        def downloading():
            nonlocal received, live
            received += len(client.recv(65536))
            live = json.loads(curl(f"{self.base}/connections")[2])
            return live and live[0]["download"] > 0
        wait_until(downloading, "the download counted", timeout=10, interval=0.1, fail=False)
        self.assertEqual(len(live), 1, live)
        conn = live[0]
        self.assertEqual((conn["inbound_tag"], conn["outbound_tag"], conn["dst"], conn["is_udp"]),
                         ("s", "d", f"127.0.0.1:{web}", False))
        self.assertIsNone(conn["matched_rule_index"])

        mark = p.mark()
        self.assertEqual(curl("-X", "DELETE", f"{self.base}/connections?id={conn['id']}")[0], 204)
        # What was already on its way still arrives, then the connection ends, short of the file.
        ended, more = read_to_end(client, 30)
        self.assertNotEqual(ended, "timeout", "the closed connection still delivers data")
        self.assertLess(received + more, size)
        p.wait_for_line("Connection closed by API", after=mark)
        wait_until(lambda: curl(f"{self.base}/connections")[2] == "[]", "no connection listed", timeout=5,
                   interval=0.1, fail=False)
        self.assertEqual(curl(f"{self.base}/connections")[2], "[]")
        traffic = json.loads(curl(f"{self.base}/traffic")[2])
        self.assertEqual(len(traffic), 1, traffic)
        self.assertEqual(list(traffic[0]), ["domain", "ip", "outbound_tag", "upload", "download", "last_active"])
        self.assertEqual((traffic[0]["ip"], traffic[0]["outbound_tag"]), (f"127.0.0.1:{web}", "d"))
        self.assertGreater(traffic[0]["download"], 0)
        self.assertLess(traffic[0]["download"], size)
        self.assertEqual(curl(f"{self.base}/traffic")[2], "[]")


if __name__ == "__main__":
    main()
