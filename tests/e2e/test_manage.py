"""Manage mode without a core: every management, persist, system and health route with curl,
the password and loopback rules (a non-loopback peer in a network namespace, another account),
the persist file across restarts and a kill at each step of a save, and the static web
application."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess

from harness import KORVANE_BIN, E2ETest, free_port, main, wait_for_port, wait_until



def curl(*args, netns=None, nobody=False):
    """(status, headers text in lower case, body) of one curl call, made by the account nobody
    when `nobody` is set."""
    cmd = ["curl", "-s", "-i", "--max-time", "10", *args]
    if nobody:
        cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *cmd]
    if netns:
        cmd = ["ip", "netns", "exec", netns, *cmd]
    out = subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout.decode("utf-8", "replace")
    head, _, body = out.partition("\r\n\r\n")
    return int(head.split()[1]), head.lower(), body


def put_json(url, body, *extra):
    return curl("-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", body, *extra, url)


PASSWORD_FILE = "manage-password"


class RunPassword:
    """A manager started without --password asks for the password it made for the run: the
    calls made through the instance carry it (`auth`, the header's curl arguments)."""

    auth = []

    def take_run_password(self, work, args):
        """Reads the run's password unless the manager was started with `args` that give one."""
        self.auth = []
        if "--password" not in args:
            self.read_run_password(work)

    def read_run_password(self, work):
        with open(os.path.join(work, PASSWORD_FILE), encoding="ascii") as f:
            text = f.read()
        self.assertRegex(text, r"^[0-9a-f]{64}\n$")
        self.auth = ["-H", "Authorization: " + text.rstrip("\n")]
        return text.rstrip("\n")

    def curl(self, *args, netns=None, nobody=False):
        return curl(*self.auth, *args, netns=netns, nobody=nobody)

    def put_json(self, url, body, *extra):
        return put_json(url, body, *self.auth, *extra)


class ManageServer(RunPassword, E2ETest):
    def start_manager(self, *extra, host="127.0.0.1", work="work", under=()):
        """Starts a manager; `under` is a command line to run it under (strace)."""
        self.port = free_port()
        self.work = self.path(work)
        args = ["--manage", "--host", host, "--port", str(self.port), "--work-dir", self.work,
                "--core-path", "/nonexistent/core", *extra]
        if under:
            env = {k: v for k, v in os.environ.items() if k != "KORVANE_LOG"}
            p = self.start([*under, KORVANE_BIN, *args], env={**env, "NO_COLOR": "1"})
        else:
            p = self.korvane(*args, env={"NO_COLOR": "1"})
        p.wait_for_line(r"Manage server listening on ")
        wait_for_port(self.port, host)
        self.base = f"http://{host}:{self.port}"
        self.take_run_password(self.work, extra)
        return p

    def test_management_routes_without_a_core(self):
        p = self.start_manager()
        p.wait_for_line(r"  persist file: ")  # the last of the lines printed with the address
        self.assert_lines_in_order(p.output(), [
            f"Manage server listening on 127.0.0.1:{self.port}", "  core_path: /nonexistent/core",
            "  work_dir: " + self.work, "  persist file: " + os.path.join(self.work, "persist.json")])
        p.wait_for_line(r"WARN korvane: No --password given")
        b = self.base
        self.assertEqual(self.curl(f"{b}/api/health")[2],
                         '{"core_pid":null,"core_running":false,"persist_entries":0,"status":"ok"}')
        self.assertEqual(self.curl(f"{b}/api/core/status")[2],
                         '{"config_api_port":1235,"core_path":"/nonexistent/core","exit_code":null,"pid":null,'
                         '"running":false,'
                         f'"work_dir":{json.dumps(self.work)}}}')
        self.assertEqual(self.curl(f"{b}/api/core/workspace")[2], f'{{"work_dir":{json.dumps(self.work)}}}')
        self.assertEqual(self.curl(f"{b}/api/core/logs?tail=0")[2], '{"logs":[]}')
        for bad in ("tail=-1", "tail=abc", "tail=1&tail=2"):
            status, _, body = self.curl(f"{b}/api/core/logs?{bad}")
            self.assertEqual(status, 400, bad)
            self.assertTrue(body.startswith("Failed to deserialize query string: "), body)

        mark = p.mark()
        status, head, body = self.curl("-X", "POST", f"{b}/api/core/start")
        self.assertEqual((status, body),
                         (409, '{"message":"No config set. Use PUT /api/core/config first.","status":"error"}'))
        self.assertIn("content-type: application/json", head)
        p.wait_for_line(r"ERROR korvane::api::management: Failed to start core: No config set", after=mark)
        self.assertFalse(os.path.exists(os.path.join(self.work, "config.json")))

        url = f"{b}/api/core/config"
        self.assertEqual(self.curl("-X", "PUT", "--data-binary", '{"config":"{}"}', url)[0], 415)
        self.assertEqual(self.put_json(url, '{"config":{"a":1}}')[0], 422)
        self.assertEqual(self.put_json(url, '{"config":"x","config":"y"}')[:3:2],
                         (422, "Failed to deserialize the JSON body into the target type: duplicate field `config`"))
        self.assertEqual(self.put_json(url, '{"config":')[0], 400)
        mark = p.mark()
        self.assertEqual(self.put_json(url, json.dumps({"config": "{/* c */}"}))[:3:2], (400, ""))
        p.wait_for_line(r"WARN korvane::api::management: Invalid config: Invalid config JSON: ", after=mark)
        # The reader breaks off inside a password: the log tells where, and nothing of the text.
        secret = "Qx7Zv9Kw2Jp"
        mark = p.mark()
        self.assertEqual(self.put_json(url, json.dumps({"config": '{"api":{"password":"' + secret}))[0], 400)
        p.wait_for_line(r"Invalid config JSON: .* column 32: .* invalid string: missing closing quote$", after=mark)
        self.assertEqual([line for line in p.output() if any(secret[i:i + 3] in line for i in range(len(secret) - 2))],
                         [])
        # A port nothing listens on: the stop below sends its quit request there.
        unused = free_port()
        mark = p.mark()
        self.assertEqual(self.put_json(url, json.dumps({"config": f'{{"api":{{"port":{unused}}}}}'}))[:3:2],
                         (200, '{"status":"ok"}'))
        p.wait_for_line(f"Config api.port detected: {unused}", after=mark)
        mark = p.mark()
        self.assertEqual(self.put_json(url, json.dumps(['{"api":{"port":70000}}']))[0], 200)
        p.wait_for_line(r"Config api.port 70000 is above 65535", after=mark)
        self.assertIn(f'"config_api_port":{unused}', self.curl(f"{b}/api/core/status")[2])
        self.assertEqual(self.put_json(f"{b}/api/core/path", '{"core_path":"/also/missing"}')[:3:2],
                         (400, '{"message":"Core path /also/missing refused: /also: No such file or directory '
                               '(os error 2)","status":"error"}'))
        status, _, body = self.curl("-X", "POST", f"{b}/api/core/restart")
        self.assertEqual((status, json.loads(body)["status"]), (409, "error"))
        self.assertTrue(json.loads(body)["message"].startswith("Failed to spawn core process: "), body)
        # The configuration file is written before the spawn, for its owner only.
        self.assertEqual(os.stat(os.path.join(self.work, "config.json")).st_mode & 0o777, 0o600)
        self.assertEqual(self.curl("-X", "POST", f"{b}/api/core/stop")[2], '{"status":"stopped"}')

        status, head, _ = self.curl(f"{b}/api/core/config")
        self.assertEqual(status, 405)
        self.assertIn("allow: put", head)
        self.assertEqual(self.curl("-X", "POST", f"{b}/api/health")[0], 405)
        status, head, body = self.curl("-X", "OPTIONS", f"{b}/api/core/start")
        self.assertEqual((status, body), (204, ""))
        self.assertIn("access-control-allow-methods: get, put, delete, post, options", head)
        status, head, body = self.curl(f"{b}/")
        self.assertEqual((status, body), (404, ""))
        self.assertIn("access-control-allow-origin: *", head)
        self.assertEqual(self.curl(f"{b}/api/core/")[0], 404)
        self.assertEqual(self.curl(f"{b}/observe")[:3:2], (503, "core not running"))
        self.assertEqual(self.curl(f"{b}/observe/")[0], 404)

    def test_core_path_must_be_a_program_no_other_account_can_change(self):
        root = os.geteuid() == 0
        d = self.dir
        layout = [  # name, a directory or a file, mode, owned by nobody
            ("bin", "d", 0o755, False), ("bin/core", "f", 0o755, False), ("bin/plain", "f", 0o644, False),
            ("bin/open", "f", 0o757, False), ("bin/theirs", "f", 0o755, True), ("shared", "d", 0o775, False),
            ("shared/core", "f", 0o755, False), ("sticky", "d", 0o1777, False), ("sticky/core", "f", 0o755, False),
            ("theirs", "d", 0o755, True), ("theirs/core", "f", 0o755, False),
        ]
        for name, kind, mode, nobody in layout:
            full = os.path.join(d, name)
            if kind == "d":
                os.mkdir(full)
            else:
                with open(full, "w") as f:
                    f.write("#!/bin/sh\n")
        for name, kind, mode, nobody in reversed(layout):
            os.chmod(os.path.join(d, name), mode)
            if nobody and root:
                os.chown(os.path.join(d, name), 65534, 65534)
        os.symlink(os.path.join(d, "shared/core"), os.path.join(d, "bin/to-shared"))
        os.symlink("../bin/core", os.path.join(d, "sticky/link"))
        if root:
            os.lchown(os.path.join(d, "sticky/link"), 65534, 65534)
        p = self.start_manager()
        sh = shutil.which("sh")
        group = os.stat(os.path.join(d, "shared")).st_gid
        cases = [  # path given, what the status shows then, or the reason of the refusal
            (f"{d}/bin/core", f"{d}/bin/core", None),
            (f"{d}/sticky/core", f"{d}/sticky/core", None),
            (f"{d}/sticky/../bin/./core", f"{d}/sticky/../bin/./core", None),
            ("sh", sh, None),
            (f"{d}/none", None, f"{d}/none: No such file or directory (os error 2)"),
            ("", None, "no path given"),
            ("no-such-program-here", None, "no executable file of that name on PATH"),
            (f"{d}/bin", None, f"{d}/bin is a directory, not a program"),
            (f"{d}/bin/core/x", None, f"{d}/bin/core: Not a directory (os error 20)"),
            (f"{d}/bin/plain", None, f"{d}/bin/plain is not executable"),
            (f"{d}/bin/open", None, f"the file {d}/bin/open is writable by others"),
            (f"{d}/shared/core", None, f"the directory {d}/shared is writable by its group (gid {group})"),
            (f"{d}/bin/to-shared", None, f"the directory {d}/shared is writable by its group (gid {group})"),
        ]
        if root:
            cases += [
                (f"{d}/bin/theirs", None, f"the file {d}/bin/theirs belongs to another account (uid 65534)"),
                (f"{d}/theirs/core", None, f"the directory {d}/theirs belongs to another account (uid 65534)"),
                (f"{d}/sticky/link", None, f"the link {d}/sticky/link belongs to another account (uid 65534)"),
            ]
        shown = "/nonexistent/core"
        for given, now, why in cases:
            mark = p.mark()
            status, _, body = self.put_json(f"{self.base}/api/core/path", json.dumps({"core_path": given}))
            if why is None:
                self.assertEqual((status, body), (200, '{"status":"ok"}'), given)
                shown = now
            else:
                self.assertEqual(status, 400, given)
                self.assertEqual(json.loads(body), {"message": f"Core path {given} refused: {why}", "status": "error"})
                p.wait_for_line(r"WARN korvane::api::management: Core path .* refused: ", after=mark)
            self.assertEqual(json.loads(self.curl(f"{self.base}/api/core/status")[2])["core_path"], shown, given)

        # Another account that knows the password offers a program of its own: refused.
        if root and shutil.which("setpriv"):
            body = json.dumps({"core_path": f"{d}/bin/theirs"})
            status, _, answer = curl("-X", "PUT", *self.auth, "-H", "Content-Type: application/json",
                                     "--data-binary", body, f"{self.base}/api/core/path", nobody=True)
            self.assertEqual((status, json.loads(answer)["status"]), (400, "error"))
            self.assertEqual(json.loads(self.curl(f"{self.base}/api/core/status")[2])["core_path"], shown)

    def test_start_up_reads_back_the_configuration_and_warns_of_options(self):
        # Options that mean nothing in manage mode, or name a directory that is not there.
        not_dir = self.path("file")
        with open(not_dir, "w") as f:
            f.write("x")
        cases = [
            (["-c", "core.json5"], "WARN korvane: --config (-c) core.json5 is not used in manage mode: the core runs "
                                   "with the configuration set through PUT /api/core/config"),
            (["--web-dir", self.path("nowhere")],
             f"WARN korvane: --web-dir {self.path('nowhere')}: no such directory; the web application's files are "
             "not found until it exists"),
            (["--web-dir", not_dir], f"WARN korvane: --web-dir {not_dir} is not a directory"),
        ]
        for extra, said in cases:
            p = self.start_manager(*extra)
            p.wait_for_line(re.escape(said))
            p.stop()
        p = self.start_manager("--web-dir", self.dir)
        p.wait_for_line(r"  persist file: ")
        self.assertEqual([line for line in p.output() if "WARN korvane: --" in line], [])
        # Nothing stored yet: nothing is read back.
        self.assertEqual([line for line in p.output() if "core configuration" in line], [])

        # The configuration a start wrote is the next run's.
        api = free_port()
        stored = json.dumps({"api": {"port": api}})
        self.assertEqual(self.put_json(f"{self.base}/api/core/config", json.dumps({"config": stored}))[0], 200)
        self.assertEqual(self.curl("-X", "POST", f"{self.base}/api/core/start")[0], 409)  # no such core
        p.stop()
        file = os.path.join(self.work, "config.json")
        p = self.start_manager()
        p.wait_for_line(f"Config api.port detected: {api}")
        p.wait_for_line(f"INFO korvane::api::core_manager: Read back the core configuration {re.escape(file)} "
                        "stored by an earlier run")
        self.assertIn(f'"config_api_port":{api}', self.curl(f"{self.base}/api/core/status")[2])
        message = json.loads(self.curl("-X", "POST", f"{self.base}/api/core/start")[2])["message"]
        self.assertTrue(message.startswith("Failed to spawn core process: "), message)
        p.stop()
        with open(file, "w") as f:
            f.write("{/* not JSON */}")
        p = self.start_manager()
        p.wait_for_line(f"WARN korvane::api::core_manager: The core configuration {re.escape(file)} of an earlier "
                        "run is not used: Invalid config JSON: ")
        self.assertIn('"config_api_port":1235', self.curl(f"{self.base}/api/core/status")[2])
        p.stop()

        # A port another program holds: the message says which address and which options set it.
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            code, out, err = self.run_korvane("--manage", "--host", "127.0.0.1", "--port", str(port),
                                              "--work-dir", self.work)
        self.assertEqual(code, 1)
        self.assertEqual(err[:2], [f"Error: cannot listen on 127.0.0.1:{port} (--host, --port)", ""], err)
        self.assertIn("Address already in use (os error 98)", "\n".join(err))

    def test_system_information(self):
        self.start_manager()
        b = self.base
        info = json.loads(self.curl(f"{b}/api/system/info")[2], object_pairs_hook=list)
        self.assertEqual([k for k, _ in info],
                         ["os_name", "os_version", "kernel_version", "host_name", "cpu_count", "uptime_secs"])
        info = dict(info)
        self.assertEqual(info["kernel_version"], os.uname().release)
        self.assertEqual(info["host_name"], os.uname().nodename)
        cpu = json.loads(self.curl(f"{b}/api/system/cpu")[2], object_pairs_hook=list)
        self.assertEqual([k for k, _ in cpu], ["cpus", "overall_usage"])
        cpus = dict(cpu)["cpus"]
        self.assertEqual(len(cpus), info["cpu_count"])
        self.assertEqual([k for k, _ in cpus[0]], ["name", "usage", "frequency"])
        usages = [dict(c)["usage"] for c in cpus]
        self.assertTrue(all(0 <= u <= 100 for u in usages))
        self.assertAlmostEqual(dict(cpu)["overall_usage"], sum(usages) / len(usages), places=3)
        mem = json.loads(self.curl(f"{b}/api/system/memory")[2], object_pairs_hook=list)
        self.assertEqual([k for k, _ in mem],
                         ["total", "used", "available", "free", "swap_total", "swap_used", "swap_free"])
        m = dict(mem)
        self.assertEqual(m["used"] + m["available"], m["total"])
        self.assertEqual(m["free"], m["available"])
        self.assertEqual(m["swap_used"] + m["swap_free"], m["swap_total"])
        disks = json.loads(self.curl(f"{b}/api/system/disks")[2], object_pairs_hook=list)
        for d in dict(disks)["disks"]:
            self.assertEqual([k for k, _ in d],
                             ["name", "mount_point", "total", "available", "used", "kind", "file_system"])
            d = dict(d)
            self.assertEqual(d["used"] + d["available"], d["total"])
            self.assertRegex(d["kind"], r"^(HDD|SSD|Unknown\(-?\d+\))$")
        self.assertIn("/", [dict(d)["mount_point"] for d in dict(disks)["disks"]])

    def test_persist_routes(self):
        self.start_manager()
        b = self.base
        key = f"{b}/api/persist/theme"
        self.assertEqual(self.curl(key)[:3:2], (404, ""))
        self.assertEqual(self.put_json(key, '{"value":"dark"}')[:3:2], (200, ""))
        status, head, body = self.curl(key)
        self.assertEqual((status, body), (200, '{"value":"\\"dark\\""}'))
        self.assertIn("content-type: application/json", head)
        cases = [('{"value":null}', "null"), ('{"other":1}', '{"other":1}'), ("[1, 2]", "[1,2]"),
                 ('{"value":{"b":1,"a":1E2}}', '{"a":100.0,"b":1}'), ('{"value":"t\\t\\u0001/"}', '"t\\t\\u0001/"')]
        for sent, stored in cases:
            self.assertEqual(self.put_json(f"{b}/api/persist/k", sent)[0], 200)
            self.assertEqual(json.loads(self.curl(f"{b}/api/persist/k")[2])["value"], stored, sent)
        self.assertEqual(self.curl("-X", "PUT", "-H", "Content-Type: text/plain", "-d", "1", key)[0], 415)
        self.assertEqual(self.put_json(key, "{")[0], 400)
        self.assertEqual(self.put_json(f"{b}/api/persist/a%2Fb%20c%C3%A9", '"x"')[0], 200)
        self.assertEqual(self.curl(f"{b}/api/persist/a%2Fb%20c%C3%A9")[2], '{"value":"\\"x\\""}')
        self.assertEqual(self.curl(f"{b}/api/persist/%FF")[0], 400)
        self.assertEqual(self.curl(f"{b}/api/persist")[0], 405)
        self.assertEqual(self.curl(f"{b}/api/persist/")[0], 404)
        self.assertEqual(json.loads(self.curl(f"{b}/api/health")[2])["persist_entries"], 3)
        self.assertEqual(self.curl("-X", "DELETE", f"{b}/api/persist/nope")[0], 404)
        self.assertEqual(self.curl("-X", "DELETE", f"{b}/api/persist/k")[0], 200)
        lst = f"{b}/api/persist"
        for bad in ('{"a":1}', "[1]"):
            self.assertEqual(self.curl("-X", "DELETE", "-H", "Content-Type: application/json", "-d", bad, lst)[0], 422)
        self.assertEqual(self.curl("-X", "DELETE", "-H", "Content-Type: application/json", "-d", '["theme","zz"]', lst)[0],
                         200)
        with open(os.path.join(self.work, "persist.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), [["a/b cé", '"x"']])
        self.assertEqual(os.stat(os.path.join(self.work, "persist.json")).st_mode & 0o777, 0o600)

    def test_password_rules(self):
        self.start_manager("--password", "s3cret")
        b = self.base
        for url in (f"{b}/api/core/status", f"{b}/api/system/memory", f"{b}/api/persist/x"):
            self.assertEqual(self.curl(url)[:3:2], (401, ""), url)
            self.assertEqual(self.curl("-H", "Authorization: wrong", url)[0], 401, url)
        self.assertEqual(self.curl("-H", "Authorization: s3cret", f"{b}/api/core/status")[0], 200)
        self.assertEqual(self.curl("-H", "Authorization: Bearer s3cret", f"{b}/api/system/memory")[0], 200)
        self.assertEqual(self.curl(f"{b}/api/health")[0], 200)
        # The body is read before the password.
        self.assertEqual(self.curl("-X", "PUT", "-d", "x", f"{b}/api/core/config")[0], 415)
        self.assertEqual(self.put_json(f"{b}/api/core/config", '{"config":"{}"}')[0], 401)
        self.assertEqual(self.curl("-X", "POST", f"{b}/api/core/start")[0], 401)
        self.assertEqual(self.curl(f"{b}/api/core/logs?tail=x")[0], 400)
        # Forwarded paths are for the core's own password.
        self.assertEqual(self.curl(f"{b}/mode")[:3:2], (503, "core not running"))

    def test_persist_survives_restart_and_kill(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace to stop a save between its steps")
        p = self.start_manager()
        for i in range(5):
            self.assertEqual(self.put_json(f"{self.base}/api/persist/k{i}", f'{{"value":{i}}}')[0], 200)
        p.stop()
        path = os.path.join(self.work, "persist.json")
        tmp = os.path.join(self.work, "persist.json.tmp")
        with open(path, encoding="utf-8") as f:
            whole = f.read()
        self.assertEqual(dict(json.loads(whole)), {f"k{i}": str(i) for i in range(5)})
        renames = "rename,renameat,renameat2"
        # The temporary file has a fresh name each time (persist.json.tmp and a random suffix): the
        # calls are told by the paths strace prints for each descriptor.
        fresh = re.escape(tmp) + r"\.\w{6}"

        def traced(*options):
            log = self.path("strace.log")
            return log, ["strace", "-f", "-qq", "-y", "-o", log, "-e", f"trace=openat,write,fsync,fdatasync,{renames}",
                         *options]

        # The order of a save: written to the temporary file, synced, and only then renamed over
        # the file, which is never opened to be written.
        log, under = traced()
        p = self.start_manager(under=under)
        self.assertEqual(self.put_json(f"{self.base}/api/persist/busy", '{"value":1}')[0], 200)
        p.stop()
        with open(log) as f:
            calls = [re.sub(r"^\d+ +", "", line) for line in f if not line.startswith("+++") and "persist." in line]
        steps = []
        for call in calls:
            name = call.split("(", 1)[0]
            if name == "openat" and re.search(r"O_WRONLY|O_RDWR", call):
                steps.append(("open", "tmp" if re.search(fresh, call) else "file"))
            elif name in ("write", "fsync", "fdatasync"):
                steps.append((name.replace("fdatasync", "fsync"), None))
            elif name in renames.split(","):
                steps.append(("rename", call))
        collapsed = [s for i, s in enumerate(steps) if i == 0 or s[0] != steps[i - 1][0]]
        self.assertEqual([s[0] for s in collapsed], ["open", "write", "fsync", "rename"], calls)
        self.assertEqual(collapsed[0][1], "tmp", calls)
        self.assertRegex(collapsed[3][1], '"' + fresh + '".*' + re.escape(f'"{path}"'))

        # Killed at a step of a save, the manager leaves the last whole file behind: at the sync
        # of the temporary file and at the rename (with --password it syncs and renames no other
        # file before them).
        with open(path, "w", encoding="utf-8") as f:
            f.write(whole)
        for step in ("fsync", renames):
            log, under = traced("-e", f"inject={step}:error=EIO:signal=KILL")
            p = self.start_manager("--password", "pw", under=under)
            auth = ["-H", "Authorization: pw"]
            put = subprocess.run(["curl", "-s", *auth, "-X", "PUT", "-H", "Content-Type: application/json",
                                  "--data-binary", '{"value":2}', f"{self.base}/api/persist/busy"],
                                 capture_output=True, timeout=20)
            # The manager died before it answered: curl saw the connection end without a reply.
            self.assertIn(put.returncode, (52, 56), (step, put))
            self.assertEqual(p.wait(), -signal.SIGKILL, step)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), whole, step)
        # Killed at the rename, the synced temporary file holds the save whole.
        left = sorted((n for n in os.listdir(self.work) if re.fullmatch(r"persist\.json\.tmp\.\w{6}", n)),
                      key=lambda n: os.stat(os.path.join(self.work, n)).st_mtime_ns)
        self.assertEqual(len(left), 2, left)
        with open(os.path.join(self.work, left[-1]), encoding="utf-8") as f:
            self.assertEqual(dict(json.loads(f.read())), {**dict(json.loads(whole)), "busy": "2"})

        p = self.start_manager()
        p.wait_for_line(r"PersistStore: loaded \d+ entries from " + path)
        self.assertEqual(self.curl(f"{self.base}/api/persist/k3")[2], '{"value":"3"}')
        os.kill(p.proc.pid, signal.SIGKILL)
        p.wait()

        with open(path, "w", encoding="utf-8") as f:
            f.write('[["lost", "unless kept"]')
        p = self.start_manager()
        p.wait_for_line(r"WARN korvane::api::persist_store: PersistStore: failed to parse persist file: ")
        self.assertEqual(self.curl(f"{self.base}/api/persist/lost")[0], 404)
        self.assertEqual(self.put_json(f"{self.base}/api/persist/new", "1")[0], 200)
        p.wait_for_line(r"kept the unreadable persist file as ")
        kept = [n for n in os.listdir(self.work) if n.startswith("persist.json.malformed-")]
        self.assertEqual(len(kept), 1)
        with open(os.path.join(self.work, kept[0]), encoding="utf-8") as f:
            self.assertEqual(f.read(), '[["lost", "unless kept"]')
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f), [["new", "1"]])

    def test_static_web_application(self):
        web = self.path("web")
        os.makedirs(os.path.join(web, "assets"))
        files = {"index.html": "<html>index</html>", "settings.html": "settings", "assets/main.3f2a1b9c.js": "js",
                 "assets/app.css": "css", "logo.png": "png"}
        for name, text in files.items():
            with open(os.path.join(web, name), "w") as f:
                f.write(text)
        with open(self.path("secret.txt"), "w") as f:
            f.write("SECRET")
        os.symlink(self.path("secret.txt"), os.path.join(web, "leak.txt"))
        os.symlink(self.dir, os.path.join(web, "up"))
        p = self.start_manager("--web-dir", web)
        p.wait_for_line("  web_dir: " + web)
        b = self.base
        cases = [
            ("/", 200, "<html>index</html>", "text/html; charset=utf-8", "no-cache"),
            ("/assets/main.3f2a1b9c.js", 200, "js", "application/javascript; charset=utf-8",
             "public, max-age=31536000, immutable"),
            ("/assets/app.css", 200, "css", "text/css; charset=utf-8", "no-cache"),
            ("/logo.png", 200, "png", "image/png", "no-cache"),
            ("/settings", 200, "settings", "text/html; charset=utf-8", "no-cache"),
            ("/dashboard/connections", 200, "<html>index</html>", "text/html; charset=utf-8", "no-cache"),
            ("/api/nothing-here", 200, "<html>index</html>", "text/html; charset=utf-8", "no-cache"),
            ("/missing.png", 404, "", None, None),
            ("/../secret.txt", 403, "", None, None),
            ("/assets/../../secret.txt", 403, "", None, None),
            ("/..%2Fsecret.txt", 404, "", None, None),
            ("/%2e%2e/secret.txt", 404, "", None, None),
            ("/leak.txt", 403, "", None, None),
            ("/up/secret.txt", 403, "", None, None),
        ]
        for path, status, body, ctype, cache in cases:
            got_status, head, got_body = self.curl("--path-as-is", b + path)
            self.assertEqual((got_status, got_body), (status, body), path)
            if ctype:
                self.assertIn(f"content-type: {ctype}", head, path)
                self.assertIn(f"cache-control: {cache}", head, path)
            self.assertIn("access-control-allow-origin: *", head, path)
        self.assertEqual(self.curl("-X", "POST", f"{b}/index.html")[0], 405)
        self.assertEqual(self.curl("-X", "POST", f"{b}/api/health")[0], 405)
        self.assertEqual(self.curl(f"{b}/api/health")[0], 200)

    def test_other_accounts_need_the_run_password(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to ask as another account")
        work = self.path("work")
        os.makedirs(work)
        # A link planted where the password goes is replaced, not written through.
        victim = self.path("victim")
        with open(victim, "w") as f:
            f.write("keep")
        os.symlink(victim, os.path.join(work, PASSWORD_FILE))
        marker = self.path("core-ran")
        script = self.path("core.sh")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\necho ran >> {marker}\n")
        os.chmod(script, 0o755)

        p = self.start_manager()
        file = os.path.join(work, PASSWORD_FILE)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")
        st = os.lstat(file)
        self.assertEqual((stat.S_ISREG(st.st_mode), st.st_mode & 0o777, st.st_uid), (True, 0o600, os.getuid()))
        password = self.read_run_password(work)
        p.wait_for_line(r"WARN korvane: No --password given: the password made for this run is in "
                        + re.escape(file) + r" \(readable by this user only\)")
        self.assertEqual([line for line in p.output() if password in line], [])
        b = self.base
        unused = free_port()
        config = json.dumps({"config": json.dumps({"api": {"port": unused}})})
        routes = [
            ("GET", "/api/health", None), ("GET", "/api/core/status", None), ("GET", "/api/core/workspace", None),
            ("GET", "/api/core/logs", None), ("PUT", "/api/core/path", json.dumps({"core_path": script})),
            ("PUT", "/api/core/config", config), ("POST", "/api/core/start", None),
            ("POST", "/api/core/stop", None), ("POST", "/api/core/restart", None),
            ("PUT", "/api/persist/x", "1"), ("GET", "/api/persist/x", None), ("DELETE", "/api/persist/x", None),
            ("DELETE", "/api/persist", '["y"]'), ("GET", "/api/system/info", None), ("GET", "/api/system/cpu", None),
            ("GET", "/api/system/memory", None), ("GET", "/api/system/disks", None),
        ]

        def ask(method, path, body, *auth):
            args = ["-X", method, *auth]
            if body is not None:
                args += ["-H", "Content-Type: application/json", "--data-binary", body]
            return curl(*args, self.base + path, nobody=True)

        before = self.curl(f"{b}/api/core/status")[2]
        for method, path, body in routes:
            for auth in ([], ["-H", "Authorization: wrong"], ["-H", "Authorization: Bearer " + password[:-1]]):
                self.assertEqual(ask(method, path, body, *auth)[:3:2], (401, ""), (method, path, auth))
        # The forwarded control API is the core's to refuse, as with --password; none runs.
        self.assertEqual(ask("GET", "/quit", None)[:3:2], (503, "core not running"))
        self.assertEqual(self.curl(f"{b}/api/core/status")[2], before)
        self.assertEqual(json.loads(self.curl(f"{b}/api/health")[2])["persist_entries"], 0)
        self.assertEqual(sorted(os.listdir(work)), [PASSWORD_FILE])
        self.assertFalse(os.path.exists(marker))

        served = [ask(method, path, body, "-H", "Authorization: Bearer " + password)[0]
                  for method, path, body in routes]
        # The script ends at once: the start and the restart say that it did.
        self.assertEqual(served, [200, 200, 200, 200, 200, 200, 409, 200, 409, 200, 200, 200, 200, 200, 200, 200, 200])
        with open(os.path.join(work, "config.json")) as f:
            self.assertEqual(f.read(), json.loads(config)["config"])
        def runs():
            try:
                with open(marker) as f:
                    return f.read().count("ran\n")
            except FileNotFoundError:
                return 0

        # The start and the restart each run the script once.
        wait_until(lambda: runs() == 2, "two runs of the core", timeout=5, fail=False)
        self.assertEqual(runs(), 2)

        # Each start makes a new password and replaces the file, whatever was put in its place.
        p.stop()
        os.chmod(file, 0o644)
        p = self.start_manager()
        self.assertNotEqual(self.read_run_password(work), password)
        self.assertEqual(os.lstat(file).st_mode & 0o777, 0o600)
        self.assertEqual(ask("GET", "/api/core/status", None, "-H", "Authorization: " + password)[0], 401)
        self.assertEqual(self.curl(f"{self.base}/api/core/status")[0], 200)

    def test_non_loopback_peer_in_a_network_namespace(self):
        if os.geteuid() != 0 or not shutil.which("ip"):
            self.skipTest("needs root and iproute2 for a network namespace")
        ns = f"kvmg{os.getpid() % 100000}"
        host_if, ns_if = f"kvh{os.getpid() % 100000}", f"kvn{os.getpid() % 100000}"
        net = 64 + os.getpid() % 128
        host_ip, ns_ip = f"10.231.{net}.1", f"10.231.{net}.2"

        def ip(*args):
            subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)

        ip("netns", "add", ns)
        self.addCleanup(lambda: subprocess.run(["ip", "netns", "del", ns], capture_output=True))
        ip("link", "add", host_if, "type", "veth", "peer", "name", ns_if)
        self.addCleanup(lambda: subprocess.run(["ip", "link", "del", host_if], capture_output=True))
        ip("link", "set", ns_if, "netns", ns)
        ip("addr", "add", f"{host_ip}/30", "dev", host_if)
        ip("link", "set", host_if, "up")
        ip("-n", ns, "addr", "add", f"{ns_ip}/30", "dev", ns_if)
        ip("-n", ns, "link", "set", ns_if, "up")
        ip("-n", ns, "link", "set", "lo", "up")

        for password in ("", "pw"):
            extra = ["--password", password] if password else []
            p = self.start_manager(*extra, host=host_ip, work=f"work{password}")
            remote = f"http://{host_ip}:{self.port}"
            auth = ["-H", f"Authorization: {password}"] if password else []
            def healthy():
                try:
                    return self.curl(f"{remote}/api/health", netns=ns)[0] == 200
                except subprocess.CalledProcessError:
                    return False
            # The veth link takes a moment to carry traffic.
            wait_until(healthy, "the health answer across the veth link", timeout=5, interval=0.1, fail=False)
            changes = [
                ("PUT", "/api/core/config", '{"config":"{}"}'), ("PUT", "/api/core/path", '{"core_path":"/bin/sh"}'),
                ("POST", "/api/core/start", None), ("POST", "/api/core/stop", None),
                ("POST", "/api/core/restart", None), ("PUT", "/api/persist/x", "1"),
                ("DELETE", "/api/persist/x", None), ("DELETE", "/api/persist", "[]"), ("GET", "/mode", None),
                ("PUT", "/mode", '{"mode":"direct"}'), ("GET", "/quit", None),
            ]
            for method, path, body in changes:
                args = ["-X", method, *auth]
                if body is not None:
                    args += ["-H", "Content-Type: application/json", "--data-binary", body]
                status = self.curl(*args, remote + path, netns=ns)[0]
                if password:
                    self.assertNotEqual(status, 403, (method, path))
                else:
                    self.assertEqual(status, 403, (method, path))
            # Reading stays open to a holder of the password, the run's own included.
            self.assertEqual(self.curl(*auth, f"{remote}/api/core/status", netns=ns)[0], 200)
            self.assertEqual(self.curl(*auth, f"{remote}/api/system/info", netns=ns)[0], 200)
            self.assertEqual(curl(f"{remote}/api/core/status", netns=ns)[0], 401)
            p.stop()


if __name__ == "__main__":
    main()
