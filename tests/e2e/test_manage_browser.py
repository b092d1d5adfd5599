"""A page served by manage mode's static server, loaded in headless Chromium: it calls
/api/health and /api/core/status with fetch() and shows the answers, which the test reads from
the DOM that Chromium dumps. The page takes the password of the run from its address's fragment,
as the application's login takes what the user reads from the password file, and sends it with
each request; one request without it is refused."""

import html
import json
import os
import re
import shutil
import subprocess
import unittest

from harness import E2ETest, free_port, main, wait_for_port

CHROMIUM = "/usr/bin/chromium"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>korvane manage</title><script src="app.js"></script></head>
<body><pre id="health">pending</pre><pre id="status">pending</pre><pre id="anonymous">pending</pre></body></html>
"""

SCRIPT = """
// The fragment never leaves the browser: the password is in no request line or log.
const password = decodeURIComponent(location.hash.slice(1));
async function show(id, path, headers) {
  const el = document.getElementById(id);
  try {
    const res = await fetch(path, {headers});
    el.textContent = res.status + " " + (await res.text());
  } catch (e) {
    el.textContent = "failed " + e;
  }
}
window.addEventListener("DOMContentLoaded", () => {
  show("health", "/api/health", {Authorization: password});
  show("status", "/api/core/status", {Authorization: "Bearer " + password});
  show("anonymous", "/api/core/status", {});
});
"""


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK), f"{CHROMIUM} is not installed")
class ManageInBrowser(E2ETest):
    def test_page_fetches_the_management_api(self):
        web = self.path("web")
        os.makedirs(web)
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write(PAGE)
        with open(os.path.join(web, "app.js"), "w") as f:
            f.write(SCRIPT)
        port = free_port()
        p = self.korvane("--manage", "--host", "127.0.0.1", "--port", str(port), "--work-dir", self.path("work"),
                         "--core-path", "/nonexistent/core", "--web-dir", web, env={"NO_COLOR": "1"})
        p.wait_for_line("Manage server listening on ")
        wait_for_port(port)
        with open(os.path.join(self.path("work"), "manage-password"), encoding="ascii") as f:
            password = f.read().strip()
        profile = self.path("profile")
        # The virtual time budget lets the page's fetches finish before the DOM is dumped; the
        # client-side route checks the index.html fallback on the way.
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--virtual-time-budget=10000",
               "--dump-dom", f"http://127.0.0.1:{port}/dashboard#{password}"]
        try:
            out = subprocess.run(cmd, capture_output=True, timeout=90, cwd=self.dir).stdout.decode()
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        found = dict(re.findall(r'<pre id="(\w+)">([^<]*)</pre>', out))
        self.assertEqual(set(found), {"health", "status", "anonymous"}, out)
        self.assertEqual(html.unescape(found["anonymous"]), "401 ")
        health = html.unescape(found["health"])
        self.assertEqual(health, '200 {"core_pid":null,"core_running":false,"persist_entries":0,"status":"ok"}')
        status_code, _, body = html.unescape(found["status"]).partition(" ")
        self.assertEqual(status_code, "200")
        st = json.loads(body)
        self.assertEqual(list(st), ["config_api_port", "core_path", "exit_code", "pid", "running", "work_dir"])
        self.assertEqual((st["running"], st["core_path"]), (False, "/nonexistent/core"))


if __name__ == "__main__":
    main()
