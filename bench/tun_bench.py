#!/usr/bin/python3
"""iperf3 through korvane's TUN inbound and direct outbound, against iperf3 over the bare veth
pair, inside two network namespaces made for the run (needs root).

    python3 bench/tun_bench.py build/korvane [--seconds 5] [--mtu 1500]

The iperf3 server sits in the server namespace. The client runs in the client namespace twice:
to an address routed through the TUN device (korvane relays it out through the veth pair) and
to the veth peer's own address. Printed: throughput of each road and their ratio, and the CPU
time per GiB of korvane (utime+stime from /proc/<pid>/stat) and of the iperf3 client."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

CLIENT, SERVER = f"kvbc{os.getpid()}", f"kvbs{os.getpid()}"
TARGET = "10.78.0.1"


def sh(*argv, check=True):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check)


def ns(name, *argv, check=True):
    return sh("ip", "netns", "exec", name, *argv, check=check)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_line(proc_log, needle, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(proc_log) as f:
            if needle in f.read():
                return
        time.sleep(0.1)
    raise SystemExit(f"korvane did not log {needle!r}")


def iperf(host, seconds, korvane_pid=None):
    before = cpu_seconds(korvane_pid) if korvane_pid else 0.0
    r = ns(CLIENT, "iperf3", "-c", host, "-t", str(seconds), "-J")
    after = cpu_seconds(korvane_pid) if korvane_pid else 0.0
    j = json.loads(r.stdout)
    end = j["end"]
    bits = end["sum_received"]["bits_per_second"]
    gib = end["sum_received"]["bytes"] / (1 << 30)
    client_cpu = end["cpu_utilization_percent"]["host_total"] / 100 * seconds
    return bits / 1e9, gib, (after - before), client_cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--mtu", type=int, default=1500)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="korvane-tun-bench-")
    procs = []
    try:
        for n in (CLIENT, SERVER):
            sh("ip", "netns", "add", n)
            ns(n, "ip", "link", "set", "lo", "up")
        ns(CLIENT, "ip", "link", "add", "kvc0", "type", "veth", "peer", "name", "kvs0", "netns", SERVER)
        ns(CLIENT, "ip", "addr", "add", "10.77.0.1/24", "dev", "kvc0")
        ns(SERVER, "ip", "addr", "add", "10.77.0.2/24", "dev", "kvs0")
        ns(SERVER, "ip", "addr", "add", f"{TARGET}/32", "dev", "lo")
        ns(CLIENT, "ip", "link", "set", "kvc0", "up")
        ns(SERVER, "ip", "link", "set", "kvs0", "up")
        ns(CLIENT, "ip", "route", "add", "default", "via", "10.77.0.2", "dev", "kvc0", "metric", "100")
        procs.append(subprocess.Popen(["ip", "netns", "exec", SERVER, "iperf3", "-s"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cfg = os.path.join(work, "config.json")
        with open(cfg, "w") as f:
            json.dump({"inbounds": {"tun": {"type": "tun", "tun_name": "kvtun0", "mtu": a.mtu}},
                       "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
                       "dns": {"servers": {"local": {"type": "udp", "address": "10.77.0.2", "port": 53,
                                                     "outbound": "direct"}}, "default_server": "local"},
                       "router": {"mode": "rule", "rules": []},
                       "log": {"level": "warn", "color": False}}, f)
        log = os.path.join(work, "korvane.log")
        env = dict(os.environ, KORVANE_LOG="korvane=info")
        with open(log, "w") as out:
            k = subprocess.Popen(["ip", "netns", "exec", CLIENT, a.korvane, "-c", cfg], stdout=out,
                                 stderr=subprocess.STDOUT, cwd=work, env=env)
        procs.append(k)
        wait_line(log, "Init ok")
        ns(CLIENT, "ip", "route", "add", f"{TARGET}/32", "dev", "kvtun0")
        time.sleep(0.5)  # iperf3 -s has no readiness line on a pipe

        veth = iperf("10.77.0.2", a.seconds)
        tun = iperf(TARGET, a.seconds, k.pid)
        print(f"{'road':<28}{'Gbit/s':>8}{'ratio':>8}{'korvane CPU s/GiB':>20}{'client CPU s/GiB':>18}")
        print(f"{'veth pair':<28}{veth[0]:>8.2f}{1.0:>8.2f}{'-':>20}{veth[3] / veth[1]:>18.2f}")
        print(f"{'TUN -> direct':<28}{tun[0]:>8.2f}{tun[0] / veth[0]:>8.2f}{tun[2] / tun[1]:>20.2f}"
              f"{tun[3] / tun[1]:>18.2f}")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for n in (CLIENT, SERVER):
            sh("ip", "netns", "del", n, check=False)


if __name__ == "__main__":
    main()
