#!/usr/bin/python3
"""Manage mode's request rates: GET /api/core/status on the management server and GET /mode
forwarded through it to a running core, each as a ratio to GET /mode asked of the core directly.
Each road is measured with kept-alive connections from a few client threads for a few seconds.

    python3 bench/manage_bench.py build/korvane [--seconds 3] [--clients 4]
"""

import argparse
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from socks_bench import free_port, wait_port  # noqa: E402


def rate(port, path, seconds, clients, headers=None):
    """Requests per second of `clients` threads, each on one kept-alive connection."""
    counts = [0] * clients
    stop = time.monotonic() + seconds

    def run(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        while time.monotonic() < stop:
            conn.request("GET", path, headers=headers or {})
            res = conn.getresponse()
            res.read()
            if res.status != 200:
                raise SystemExit(f"{path}: status {res.status}")
            counts[i] += 1
        conn.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--clients", type=int, default=4)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kv-manage-bench-")
    api = free_port()
    config = json.dumps({"inbounds": {}, "outbounds": {"servers": {"d": {"type": "direct"}}, "final_outbound": "d"},
                         "router": {}, "observe": {"enabled": True}, "api": {"address": "127.0.0.1", "port": api, "password": ""},
                         "dns": {"servers": {"l": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                                   "outbound": "d"}}},
                         "log": {"level": "warn", "color": False}})
    mport = free_port()
    env = dict(os.environ, KORVANE_LOG="korvane=warn", NO_COLOR="1")
    manager = subprocess.Popen([a.korvane, "--manage", "--host", "127.0.0.1", "--port", str(mport),
                                "--work-dir", work, "--core-path", os.path.abspath(a.korvane)],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(mport)
        base = f"http://127.0.0.1:{mport}"
        # Started without --password, the manager asks for the one it made for the run.
        with open(os.path.join(work, "manage-password"), encoding="ascii") as f:
            auth = {"Authorization": "Bearer " + f.read().strip()}

        def call(method, path, body=None):
            req = urllib.request.Request(base + path, method=method, data=body,
                                         headers={"Content-Type": "application/json", **auth})
            return urllib.request.urlopen(req, timeout=30).read()

        call("PUT", "/api/core/config", json.dumps({"config": config}).encode())
        started = json.loads(call("POST", "/api/core/start"))
        if started.get("status") != "started":
            raise SystemExit(f"core not started: {started}")
        try:
            wait_port(api, 30)
        except SystemExit:
            raise SystemExit(call("GET", "/api/core/logs").decode())
        direct = rate(api, "/mode", a.seconds, a.clients)
        status = rate(mport, "/api/core/status", a.seconds, a.clients, auth)
        forwarded = rate(mport, "/mode", a.seconds, a.clients)
        print(f"{'road':34} {'req/s':>9} {'ratio':>6}")
        for name, r in (("GET /mode on the core", direct), ("GET /api/core/status (manager)", status),
                        ("GET /mode forwarded (manager)", forwarded)):
            print(f"{name:34} {r:9.0f} {r / direct:6.2f}")
        call("POST", "/api/core/stop")
    finally:
        manager.kill()
        manager.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
