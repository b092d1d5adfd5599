#!/usr/bin/python3
"""Another local account against the owner, at full size: 1,000 slow connections (a header line
every 5 s, reopened as they are closed) held by the account nobody against the control API and
the manager for a minute, while the owner asks each once every 200 ms; then a minute of wrong
passwords over 50 parallel connections against the control API while the owner logs in every
second. Prints what the owner saw and how many guesses were answered. Run as root.

    python3 bench/other_accounts_bench.py build/korvane [--seconds 60]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from test_other_accounts import GUESSER, SLOW_HEADS, http_status, nobody  # noqa: E402
from harness import free_port, vm_rss_kib, wait_for_port  # noqa: E402


def owner_asks(port, path, auth, seconds, every, limit):
    """Asks every `every` seconds for `seconds`; gives (asked, answered within `limit`, slowest)."""
    asked = ok = 0
    slowest = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        status = http_status(port, path, auth, timeout=limit + 1)
        took = time.monotonic() - started
        asked += 1
        slowest = max(slowest, took)
        if status == 200 and took <= limit:
            ok += 1
        time.sleep(max(0, every - took))
    return asked, ok, slowest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    args.korvane = os.path.abspath(args.korvane)
    work = tempfile.mkdtemp(prefix="korvane-accounts-")
    os.chmod(work, 0o755)
    api = free_port()
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"inbounds": {}, "outbounds": {"servers": {"d": {"type": "direct"}}, "final_outbound": "d"},
                   "dns": {"servers": {"l": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                             "outbound": "d"}}},
                   "router": {}, "observe": {"enabled": True},
                   "api": {"address": "127.0.0.1", "port": api, "password": "pw"},
                   "log": {"level": "warn", "color": False}}, f)
    manage = free_port()
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    core = subprocess.Popen([args.korvane, "-c", "config.json"], cwd=work, **quiet)
    manager = subprocess.Popen([args.korvane, "--manage", "--host", "127.0.0.1", "--port", str(manage),
                                "--work-dir", os.path.join(work, "m"), "--core-path", "/nonexistent",
                                "--password", "mpw"], cwd=work, **quiet)
    try:
        wait_for_port(api)
        wait_for_port(manage)
        roads = (("core API", api, "/mode", "pw", core), ("manage server", manage, "/api/core/status", "mpw", manager))
        for name, port, path, auth, proc in roads:
            slow = nobody(SLOW_HEADS, port, 1000, 5.0, args.seconds + 5)
            assert slow.stdout.readline().strip() == "open"
            rss = vm_rss_kib(proc.pid)
            asked, ok, slowest = owner_asks(port, path, auth, args.seconds, 0.2, 1.0)
            grown = vm_rss_kib(proc.pid) - rss
            out, _ = slow.communicate(timeout=60)
            print(f"{name}: 1000 slow connections ({out.strip()}); owner {ok}/{asked} answered within 1 s, "
                  f"slowest {slowest:.3f} s; RSS {grown:+d} KiB")
        guesser = nobody(GUESSER, "/mode", api, 50, args.seconds)
        assert guesser.stdout.readline().strip() == "started"
        seen = {}
        t = threading.Thread(target=lambda: seen.update(r=owner_asks(api, "/mode", "pw", args.seconds, 1.0, 2.0)))
        t.start()
        out, _ = guesser.communicate(timeout=args.seconds + 60)
        t.join()
        asked, ok, slowest = seen["r"]
        answered, refused = map(int, out.split()[-2:])
        print(f"guessing the core API over 50 connections for {args.seconds:.0f} s: {answered - refused} guesses "
              f"checked, {refused} refused unchecked; owner {ok}/{asked} within the 2 s cap, slowest {slowest:.3f} s")
    finally:
        for p in (core, manager):
            p.terminate()
            p.wait(timeout=10)


if __name__ == "__main__":
    main()
