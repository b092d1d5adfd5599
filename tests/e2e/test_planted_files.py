"""What another local account (nobody) can do to a korvane run as root, and what a page can make
a proxy do: links planted in a directory others may write (log file, cache database, the
manager's core configuration and persist file), the manager's password in the process list, and
a request whose target is the proxy itself."""

import json
import os
import socket
import stat
import subprocess

from harness import E2ETest, TcpEcho, free_port, main, proxy_config, read_to_end, recv_up_to, wait_for_port, \
    wait_until

NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def as_nobody(*argv, check=True):
    return subprocess.run([*NOBODY, *argv], capture_output=True, check=check, timeout=20)


def curl(*args):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", *args],
                         capture_output=True, check=True, timeout=20).stdout.decode()
    return int(out)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class OtherAccounts(E2ETest):
    def shared_dir(self, name):
        """A directory every account may write, as /tmp is (sticky)."""
        d = self.path(name)
        os.makedirs(d)
        os.chmod(d, 0o1777)
        os.chmod(self.dir, 0o755)
        return d

    def root_only_victim(self):
        """A file of root's that nobody may read or change, in a directory only root enters."""
        private = self.path("private")
        os.makedirs(private, mode=0o700, exist_ok=True)
        victim = os.path.join(private, "victim")
        with open(victim, "w") as f:
            f.write("root's own\n")
        return victim

    def plant(self, target, at):
        as_nobody("ln", "-s", target, at)
        self.assertTrue(os.path.islink(at))

    def assert_owner_only_file(self, path):
        st = os.lstat(path)
        self.assertTrue(stat.S_ISREG(st.st_mode), path)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, path)

    def test_a_link_at_the_log_or_cache_path_stops_the_start_and_what_it_leads_to_stays(self):
        shared = self.shared_dir("shared")
        victim = self.root_only_victim()
        log_path, cache_path = os.path.join(shared, "korvane.log"), os.path.join(shared, "korvane-cache.db")
        config = proxy_config({"h": {"type": "http", "address": "127.0.0.1", "port": free_port()}})
        config["log"] = {"level": "info", "color": False, "path": log_path, "stdout": False}
        config["cache"] = {"c": {"memory_size": 100, "path": cache_path}}
        config["dns"]["servers"]["local"]["cache"] = "c"
        self.write_config(config)

        for planted, name in ((log_path, "log"), (cache_path, "cache")):
            self.plant(victim, planted)
            code, out, err = self.run_korvane("-c", "config.json")
            self.assertEqual(code, 1, (name, out, err))
            self.assertTrue(any(f"{planted} is a symbolic link" in line for line in err), (name, err))
            with open(victim) as f:
                self.assertEqual(f.read(), "root's own\n")
            self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o644)
            os.unlink(planted)

        k = self.korvane("-c", "config.json")
        wait_until(lambda: os.path.exists(log_path) and "Init ok" in open(log_path).read(), "Init ok in the log")
        self.assert_owner_only_file(log_path)
        self.assert_owner_only_file(cache_path)
        self.assertEqual(as_nobody("cat", log_path, check=False).returncode, 1)
        k.stop()

    def test_the_manager_never_writes_through_links_in_its_work_directory(self):
        work = self.shared_dir("work")
        victim = self.root_only_victim()
        for name in ("config.json", "persist.json", "persist.tmp", "persist.json.tmp"):
            self.plant(victim, os.path.join(work, name))
        port = free_port()
        k = self.korvane("--manage", "--host", "127.0.0.1", "--port", str(port), "--work-dir", work,
                         "--core-path", "/nonexistent/core", env={"NO_COLOR": "1", "KORVANE_MANAGE_PASSWORD": "pw"})
        k.wait_for_line("Manage server listening on ")
        wait_for_port(port)
        base, auth = f"http://127.0.0.1:{port}", ["-H", "Authorization: pw"]
        config = json.dumps({"api": {"port": 9, "password": "core secret"}})
        self.assertEqual(curl(*auth, "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                              json.dumps({"config": config}), f"{base}/api/core/config"), 200)
        # The core can not be started, but its configuration is written first.
        self.assertEqual(curl(*auth, "-X", "POST", f"{base}/api/core/start"), 409)
        k.wait_for_line("Writing core config to ")
        self.assertEqual(curl(*auth, "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", '"dark"',
                              f"{base}/api/persist/theme"), 200)

        with open(victim) as f:
            self.assertEqual(f.read(), "root's own\n")
        for name in ("config.json", "persist.json"):
            self.assert_owner_only_file(os.path.join(work, name))
        with open(os.path.join(work, "config.json")) as f:
            self.assertEqual(f.read(), config)
        self.assertTrue(os.path.islink(os.path.join(work, "persist.tmp")))
        self.assertEqual(as_nobody("cat", os.path.join(work, "config.json"), check=False).returncode, 1)

    def test_the_password_leaves_the_process_list_and_the_variable_works(self):
        port = free_port()
        k = self.korvane("--manage", "--host", "127.0.0.1", "--port", str(port), "--work-dir", self.path("w"),
                         "--core-path", "/nonexistent/core", "--password", "visible-pw", env={"NO_COLOR": "1"})
        k.wait_for_line("Manage server listening on ")
        wait_for_port(port)
        seen = as_nobody("cat", f"/proc/{k.proc.pid}/cmdline").stdout
        self.assertNotIn(b"visible-pw", seen)
        self.assertIn(b"--password\0**********\0", seen)
        k.wait_for_line("WARN korvane: --password was visible to every account of this machine in the process "
                        "list until korvane took it off at start; pass the password in KORVANE_MANAGE_PASSWORD")
        base = f"http://127.0.0.1:{port}"
        self.assertEqual(curl("-H", "Authorization: visible-pw", f"{base}/api/core/status"), 200)
        k.stop()

        port = free_port()
        k = self.korvane("--manage", "--host", "127.0.0.1", "--port", str(port), "--work-dir", self.path("w"),
                         "--core-path", "/nonexistent/core",
                         env={"NO_COLOR": "1", "KORVANE_MANAGE_PASSWORD": "env-pw"})
        k.wait_for_line("Manage server listening on ")
        wait_for_port(port)
        base = f"http://127.0.0.1:{port}"
        self.assertEqual(curl("-H", "Authorization: env-pw", f"{base}/api/core/status"), 200)
        self.assertEqual(curl("-H", "Authorization: visible-pw", f"{base}/api/core/status"), 401)
        self.assertNotIn(b"env-pw", as_nobody("cat", f"/proc/{k.proc.pid}/cmdline").stdout)
        self.assertEqual(k.count("No --password given"), 0)


class ProxyToItself(E2ETest):
    def start_pair(self):
        """An HTTP, a mix and a SOCKS5 inbound; the SOCKS5 one is also reached through a SOCKS5
        outbound, as a chain the user built on purpose."""
        self.http, self.mix, self.socks = free_port(), free_port(), free_port()
        self.echo = TcpEcho()
        self.addCleanup(self.echo.close)
        config = proxy_config(
            {"h": {"type": "http", "address": "127.0.0.1", "port": self.http},
             "m": {"type": "mix", "address": "127.0.0.1", "port": self.mix},
             "s": {"type": "socks5", "address": "127.0.0.1", "port": self.socks}},
            servers={"chain": {"type": "socks5", "address": "127.0.0.1", "port": self.socks}},
            rules=[{"inbounds": ["m"], "port": [self.echo.port], "outbound": "chain"}])
        return self.start_proxy(config, ports=(self.http, self.mix, self.socks))

    def refused_once(self, k, send, needle, times=20):
        """Sends a request with `send` 2 * `times` times: each is answered with nothing or a
        refusal and logged once, and after the first round (whose connections, spread over the
        workers, may wake parts of the runtime that start lazily) korvane holds no more
        descriptors than before the second."""
        mark = k.mark()
        reply = send()
        for _ in range(times - 1):
            self.assertEqual(send(), reply)
        k.wait_for_count(needle, times, after=mark)
        before = fd_count(k.proc.pid)
        for _ in range(times):
            self.assertEqual(send(), reply)
        k.wait_for_count(needle, 2 * times, after=mark)
        wait_until(lambda: fd_count(k.proc.pid) <= before, "descriptors back to where they were",
                   detail=lambda: f"{before} before, {fd_count(k.proc.pid)} now")
        self.assertEqual(k.count(needle, after=mark), 2 * times)
        return reply

    def http_request(self, port, head):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(head.encode())
            return read_to_end(c, 10)

    def socks_connect(self, port, target_port):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_up_to(c, 2), b"\x05\x00")
            c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + target_port.to_bytes(2, "big"))
            return recv_up_to(c, 10)

    def test_a_request_for_the_proxys_own_address_is_refused_once(self):
        k = self.start_pair()
        for port in (self.http, self.mix):
            for head in (f"GET /img.png HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
                         f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"):
                reply = self.refused_once(k, lambda: self.http_request(port, head),
                                          "Invalid HTTP request: the target is this proxy itself")
                self.assertEqual(reply, ("eof", 0), head)
        for port in (self.socks, self.mix):
            reply = self.refused_once(k, lambda: self.socks_connect(port, port), "the target is this proxy itself")
            self.assertEqual(reply[:2], b"\x05\x02")

    def test_another_inbound_reached_directly_is_refused_and_a_chain_through_it_works(self):
        k = self.start_pair()
        # By name, to the SOCKS5 inbound's port: only the direct outbound's dial can tell.
        for head in (f"GET / HTTP/1.1\r\nHost: localhost:{self.http}\r\n\r\n",
                     f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{self.socks}\r\n\r\n"):
            reply = self.refused_once(k, lambda: self.http_request(self.http, head),
                                      "Failed to connect: the target is this proxy itself")
            # A connect that fails resets the client, as every failed connect does.
            self.assertEqual(reply, ("reset", 0), head)
        # The chain: the mix inbound's rule sends it through the SOCKS5 outbound to the SOCKS5 inbound.
        with socket.create_connection(("127.0.0.1", self.mix), timeout=10) as c:
            c.sendall(f"CONNECT 127.0.0.1:{self.echo.port} HTTP/1.1\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                part = c.recv(1024)
                self.assertTrue(part, head)
                head += part
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            c.sendall(b"ping")
            self.assertEqual(recv_up_to(c, 4), b"ping")


if __name__ == "__main__":
    main()
