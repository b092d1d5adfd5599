#!/usr/bin/python3
"""iperf3 through korvane's TUN inbound and direct outbound, against iperf3 over the bare veth
pair, inside two network namespaces made for the run (needs root).

    python3 bench/tun_bench.py build/korvane [other/korvane ...] [--seconds 5] [--mtu 1500]
        [--rounds 3] [--streams 1,8] [--memory 1000 [--memory-rounds 3] [--memory-only]] [--pin 0-3]
        [--outbound direct|trojan]

The iperf3 server sits in the server namespace. The client runs in the client namespace: to an
address routed through the TUN device (korvane relays it out through the veth pair) and to the
veth peer's own address, with 1 and 8 parallel streams, upload and download (-R). Each binary
given runs in turn within every round, the veth pair first, so that several builds compare in one
run; medians over the rounds are printed with their ratio to the veth pair, and korvane's CPU
seconds per GiB (utime+stime from /proc/<pid>/stat). With --memory N each binary also holds N
idle TUN connections and then N stalled downloads (the server sends, the client never reads),
and the growth of its resident memory per connection is printed (the median of --memory-rounds
rounds, binaries taking turns in each; --memory-only leaves iperf3 out). With --outbound trojan the
connections leave through a Trojan outbound (TLS) to the trojan server in the server's namespace,
which dials the target there."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CLIENT, SERVER = f"kvbc{os.getpid()}", f"kvbs{os.getpid()}"
TARGET = "10.78.0.1"
HOLD_PORT = 7100

# Server and client of the memory figures: the server accepts and either waits or sends until
# the connection takes no more; the client opens N connections, says "ready" and never reads.
PEER = r'''
import selectors, socket, sys
mode = sys.argv[1]
if mode == "serve":
    flood = sys.argv[2] == "flood"
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", int(sys.argv[3]))); ls.listen(4096); ls.setblocking(False)
    sel = selectors.DefaultSelector(); sel.register(ls, selectors.EVENT_READ)
    chunk = b"x" * 65536
    print("serving", flush=True)
    while True:
        for key, ev in sel.select():
            if key.fileobj is ls:
                c, _ = ls.accept(); c.setblocking(False)
                sel.register(c, selectors.EVENT_WRITE if flood else selectors.EVENT_READ)
            elif ev & selectors.EVENT_WRITE:
                try:
                    key.fileobj.send(chunk)
                except BlockingIOError:
                    pass
                except OSError:
                    sel.unregister(key.fileobj); key.fileobj.close()
            else:
                try:
                    data = key.fileobj.recv(1024)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj); key.fileobj.close()
else:
    host, port, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    socks = []
    for _ in range(n):
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((host, port)); socks.append(s)
    print("ready", flush=True)
    sys.stdin.read()
'''


def sh(*argv, check=True):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check)


def ns(name, *argv, check=True):
    return sh("ip", "netns", "exec", name, *argv, check=check)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_line(proc_log, needle, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(proc_log) as f:
            if needle in f.read():
                return
        time.sleep(0.1)
    raise SystemExit(f"korvane did not log {needle!r}")


def iperf(host, seconds, streams, reverse, korvane_pid=None):
    before = cpu_seconds(korvane_pid) if korvane_pid else 0.0
    argv = ["iperf3", "-c", host, "-t", str(seconds), "-P", str(streams), "-J"] + (["-R"] if reverse else [])
    r = ns(CLIENT, *argv, check=False)
    after = cpu_seconds(korvane_pid) if korvane_pid else 0.0
    try:
        end = json.loads(r.stdout)["end"]
        bits = end["sum_received"]["bits_per_second"]
        gib = end["sum_received"]["bytes"] / (1 << 30)
    except (ValueError, KeyError):
        print(f"iperf3 failed: {r.stdout[-500:]} {r.stderr[-500:]}", file=sys.stderr)
        return 0.0, 0.0
    return bits / 1e9, ((after - before) / gib if gib else 0.0)


def settle_rss(pid, timeout=30):
    """RSS once it has stopped moving (two readings a second apart within 1%)."""
    last = rss_kib(pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(1)
        now = rss_kib(pid)
        if abs(now - last) <= max(64, last // 100):
            return now
        last = now
    return last


def memory_per_connection(peer, pid, n, flood, port):
    server = subprocess.Popen(["ip", "netns", "exec", SERVER, sys.executable, peer, "serve",
                               "flood" if flood else "idle", str(port)], stdout=subprocess.PIPE, text=True)
    try:
        server.stdout.readline()
        base = settle_rss(pid)
        client = subprocess.Popen(["ip", "netns", "exec", CLIENT, sys.executable, peer, "open", TARGET, str(port),
                                   str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if client.stdout.readline().strip() != "ready":
                raise SystemExit("memory client failed")
            held = settle_rss(pid)
        finally:
            client.stdin.close()
            client.wait(timeout=30)
        return (held - base) / n
    finally:
        server.terminate()
        server.wait(timeout=10)


def hold_memory(peer, pid, n, into):
    """Appends KiB per idle connection and per stalled download to the two lists of `into`."""
    into[0].append(memory_per_connection(peer, pid, n, False, HOLD_PORT))
    into[1].append(memory_per_connection(peer, pid, n, True, HOLD_PORT + 1))


def start_korvane(binary, cfg, work, pin):
    log = os.path.join(work, "korvane.log")
    env = dict(os.environ, KORVANE_LOG="korvane=info")
    with open(log, "w") as out:
        pinned = ["taskset", "-c", pin] if pin else []
        k = subprocess.Popen(["ip", "netns", "exec", CLIENT, *pinned, binary, "-c", cfg], stdout=out,
                             stderr=subprocess.STDOUT, cwd=work, env=env)
    wait_line(log, "Init ok")
    for _ in range(100):
        if ns(CLIENT, "ip", "link", "show", "kvtun0", check=False).returncode == 0:
            break
        time.sleep(0.1)
    ns(CLIENT, "ip", "route", "replace", f"{TARGET}/32", "dev", "kvtun0")
    return k


TROJAN_PORT = 7443


def start_trojan_server(work, procs):
    """Starts the trojan server in the server's namespace; returns korvane's outbound to it."""
    cert, key = os.path.join(work, "trojan.pem"), os.path.join(work, "trojan.key")
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bench.test",
       "-addext", "subjectAltName=DNS:bench.test", "-keyout", key, "-out", cert)
    cfg = os.path.join(work, "trojan.json")
    with open(cfg, "w") as f:
        json.dump({"run_type": "server", "local_addr": "10.77.0.2", "local_port": TROJAN_PORT,
                   "remote_addr": "127.0.0.1", "remote_port": 9, "password": ["bench"], "log_level": 3,
                   "ssl": {"cert": cert, "key": key}}, f)
    procs.append(subprocess.Popen(["ip", "netns", "exec", SERVER, "trojan", "-c", cfg],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for _ in range(100):
        if "LISTEN" in ns(SERVER, "ss", "-Hltn", f"sport = :{TROJAN_PORT}", check=False).stdout:
            break
        time.sleep(0.1)
    else:
        raise SystemExit("trojan server did not listen")
    return {"type": "trojan", "address": "10.77.0.2", "port": TROJAN_PORT, "password": "bench",
            "tls": {"enable": True, "server_name": "bench.test", "ca": cert}}


def stop(p):
    p.terminate()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvane", nargs="+")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--mtu", type=int, default=1500)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--streams", default="1,8")
    ap.add_argument("--memory", type=int, default=0, help="connections held for the memory figures")
    ap.add_argument("--memory-rounds", type=int, default=1, help="memory figures taken this often (medians)")
    ap.add_argument("--memory-only", action="store_true", help="no iperf3 runs, only the memory figures")
    ap.add_argument("--pin", default="", help="CPUs for korvane (taskset -c)")
    ap.add_argument("--outbound", choices=["direct", "trojan"], default="direct")
    a = ap.parse_args()
    a.korvane = [os.path.abspath(k) for k in a.korvane]
    streams = [int(x) for x in a.streams.split(",")]
    configs = [(s, rev) for s in streams for rev in (False, True)]
    work = tempfile.mkdtemp(prefix="korvane-tun-bench-")
    peer = os.path.join(work, "peer.py")
    with open(peer, "w") as f:
        f.write(PEER)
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
        ns(SERVER, "sysctl", "-qw", "net.core.somaxconn=8192")
        procs.append(subprocess.Popen(["ip", "netns", "exec", SERVER, "iperf3", "-s"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        servers = {"direct": {"type": "direct"}}
        if a.outbound == "trojan":
            servers["trojan"] = start_trojan_server(work, procs)
        cfg = os.path.join(work, "config.json")
        with open(cfg, "w") as f:
            json.dump({"inbounds": {"tun": {"type": "tun", "tun_name": "kvtun0", "mtu": a.mtu}},
                       "outbounds": {"servers": servers, "final_outbound": a.outbound},
                       "dns": {"servers": {"local": {"type": "udp", "address": "10.77.0.2", "port": 53,
                                                     "outbound": "direct"}}, "default_server": "local"},
                       "router": {"mode": "rule", "rules": []},
                       "log": {"level": "warn", "color": False}}, f)
        time.sleep(0.5)  # iperf3 -s has no readiness line on a pipe

        roads = ["veth pair"] + a.korvane
        rates = {(r, c): [] for r in roads for c in configs}
        cpu = {(r, c): [] for r in roads for c in configs}
        memory = {r: ([], []) for r in a.korvane}
        if a.memory_only:
            configs, a.rounds = [], 1
        for rnd in range(a.rounds):
            for c in configs:
                rates[("veth pair", c)].append(iperf("10.77.0.2", a.seconds, *c)[0])
            for binary in a.korvane:
                k = start_korvane(binary, cfg, work, a.pin)
                try:
                    for c in configs:
                        g, c_per_gib = iperf(TARGET, a.seconds, *c, korvane_pid=k.pid)
                        rates[(binary, c)].append(g)
                        cpu[(binary, c)].append(c_per_gib)
                    if a.memory and rnd == 0:
                        hold_memory(peer, k.pid, a.memory, memory[binary])
                finally:
                    stop(k)
                    ns(CLIENT, "ip", "route", "del", f"{TARGET}/32", check=False)
        # More memory rounds: the binaries take turns on fresh processes, so that before and after
        # meet the same machine.
        for _ in range(1, a.memory_rounds if a.memory else 0):
            for binary in a.korvane:
                k = start_korvane(binary, cfg, work, a.pin)
                try:
                    hold_memory(peer, k.pid, a.memory, memory[binary])
                finally:
                    stop(k)
                    ns(CLIENT, "ip", "route", "del", f"{TARGET}/32", check=False)

        name = lambda c: f"{c[0]} stream{'s' if c[0] > 1 else ''} {'down' if c[1] else 'up'}"
        print(f"{'road':<34}{'config':<18}{'Gbit/s':>8}{'ratio':>8}{'CPU s/GiB':>11}")
        for c in configs:
            veth = statistics.median(rates[("veth pair", c)])
            for r in roads:
                g = statistics.median(rates[(r, c)])
                cs = f"{statistics.median(cpu[(r, c)]):.2f}" if r != "veth pair" else "-"
                print(f"{r:<34}{name(c):<18}{g:>8.2f}{(g / veth if veth else 0):>8.3f}{cs:>11}")
        if a.memory:
            print(f"\n{'binary':<34}{'KiB per idle conn':>18}{'KiB per stalled':>18}  ({a.memory} held, "
                  f"median of {a.memory_rounds})")
            for r in a.korvane:
                idle, stalled = (statistics.median(v) for v in memory[r])
                print(f"{r:<34}{idle:>18.1f}{stalled:>18.1f}")
    finally:
        for p in reversed(procs):
            stop(p)
        for n in (CLIENT, SERVER):
            sh("ip", "netns", "del", n, check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
