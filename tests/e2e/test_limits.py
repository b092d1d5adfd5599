"""korvane at its open-file limit: running out of descriptors pauses a listener instead of ending
it (and the process), and once descriptors are free again new clients are served."""

import asyncio
import functools
import os
import resource
import socket
import struct
import sys
import time

from harness import (KORVANE_BIN, E2ETest, free_port, main, raise_file_limit, read_http_head, recv_up_to, wait_for_port,
                     wait_until)
from test_socks_load import ECHO_SERVER, echo_round, pattern, socks5_connect

ACCEPT_ERROR = r"accept error: Too many open files \(os error 24\)"

# The load case: this many relays at once, each carrying a little data, then this many idle
# connections more than the limit leaves room for.
RELAYS = 10000
BEYOND = 2000
RELAY_BYTES = 512
# Descriptors left free above the relays: a few for what korvane opens lazily, the rest taken
# by the first idle connections.
MARGIN = 32


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def http_connect(port, target_port, timeout=10):
    """An HTTP CONNECT tunnel through korvane to 127.0.0.1:target_port."""
    c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    c.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    lines, _ = read_http_head(c)
    if not lines[0].startswith("HTTP/1.1 200"):
        raise AssertionError(f"tunnel refused: {lines!r}")
    return c


def socks5_tunnel(port, target_port, timeout=10):
    """A SOCKS5 CONNECT through korvane to 127.0.0.1:target_port, on a blocking socket."""
    c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    c.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", target_port))
    reply = recv_up_to(c, 12)
    if len(reply) < 12:
        raise AssertionError(f"SOCKS5 closed after {reply!r}")
    if reply[:2] != b"\x05\x00" or reply[2:4] != b"\x05\x00":
        raise AssertionError(f"SOCKS5 refused: {reply!r}")
    return c


def echoes_through(tunnel, data):
    with tunnel:
        tunnel.sendall(data)
        return recv_up_to(tunnel, len(data)) == data


def echo_once_served(open_tunnel, data, seconds):
    """What a tunnel from `open_tunnel()` echoes of `data`, tried again while tunnels fail (refused,
    closed early or reset) for up to `seconds`. Clients that just closed still hold korvane's
    descriptors until it has read their ends, and those still in a backlog take one each when
    accepted: an outbound opened meanwhile fails after the SOCKS5 reply has gone."""
    failure = None

    def served():
        nonlocal failure
        try:
            with open_tunnel() as tunnel:
                tunnel.sendall(data)
                got = recv_up_to(tunnel, len(data))
            if len(got) == len(data):
                return (got,)  # wrong bytes are a fault, never tried again
            failure = f"tunnel ended after {got!r}"
        except (OSError, AssertionError) as e:
            failure = repr(e)
        return None
    return wait_until(served, "a tunnel served", timeout=seconds, interval=0.1, detail=lambda: f"the last: {failure}")[0]


class FileLimit(E2ETest):
    def setUp(self):
        super().setUp()
        # Room for every relay of the load test, both of its ends, and the clients beyond it.
        self.hard = raise_file_limit(2 * RELAYS + BEYOND + 1000)
        self.echo_port = free_port()
        self.peer([sys.executable, "-c", ECHO_SERVER, str(self.echo_port)], port=self.echo_port)

    def config(self, inbounds, level="info"):
        return {
            "inbounds": inbounds,
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            # Targets are addresses: the DNS server is never asked.
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1",
                                          "port": free_port(kind=socket.SOCK_DGRAM), "outbound": "direct"}},
                    "default_server": "local"},
            "router": {"rules": []},
            "log": {"level": level, "color": False},
        }

    def test_every_listener_kind_pauses_when_descriptors_run_out_and_serves_after(self):
        ports = {kind: free_port() for kind in ("socks5", "http", "mix")}
        self.write_config(self.config(
            {kind: {"type": kind, "address": "127.0.0.1", "port": port} for kind, port in ports.items()}))
        # korvane raises its soft limit to the hard one: the hard one is what it gets.
        k = self.start(["prlimit", "--nofile=256:256", os.path.abspath(KORVANE_BIN), "-c", "config.json"])
        k.wait_for_line("Init ok", timeout=20)
        for port in ports.values():
            wait_for_port(port)

        # Idle clients, spread over the three listeners, until each has met the limit.
        idle = []
        try:
            def opened():
                for port in ports.values():
                    s = socket.socket()
                    s.settimeout(5)
                    s.connect(("127.0.0.1", port))
                    idle.append(s)
                return len(idle) >= 600
            wait_until(opened, "600 idle clients", timeout=20, interval=0, tries=200, fail=False)
            k.wait_for_line(ACCEPT_ERROR, timeout=10)
            # The listener tries again after its pause, and meets the limit again.
            k.wait_for_line("accept error", after=k.mark())
            self.assertIsNone(k.proc.poll(), "korvane ended at the limit")
        finally:
            for s in idle:
                s.close()

        # Freed descriptors: each kind serves a tunnel again, once korvane has seen its idle
        # clients go.
        for open_tunnel, port, data in ((socks5_tunnel, ports["socks5"], b"socks5 after"),
                                        (http_connect, ports["http"], b"http after"),
                                        (socks5_tunnel, ports["mix"], b"mix socks5 after"),
                                        (http_connect, ports["mix"], b"mix http after")):
            self.assertEqual(echo_once_served(functools.partial(open_tunnel, port, self.echo_port), data, 10), data)
        self.assertIsNone(k.proc.poll())

    def test_ten_thousand_relays_at_the_limit_and_connections_beyond_it_leave_korvane_serving(self):
        socks = free_port()
        self.write_config(self.config({"s": {"type": "socks5", "address": "127.0.0.1", "port": socks}}, "warn,korvane::bootstrap=info"))
        k = self.korvane("-c", "config.json")
        k.wait_for_line("Init ok", timeout=20)
        wait_for_port(socks)
        self.assertTrue(echoes_through(socks5_tunnel(socks, self.echo_port), b"warm"))

        # The limit is lowered to what the relays need, so that the idle connections go beyond it
        # whatever the machine allows; a machine with less room runs as many relays as fit.
        base = open_fds(k.proc.pid)
        relays = min(RELAYS, (self.hard - base - MARGIN) // 2)
        if relays < 1000 or self.hard < relays + BEYOND + 200:
            self.skipTest(f"open-file hard limit {self.hard} leaves room for {relays} relays only")
        limit = base + 2 * relays + MARGIN
        resource.prlimit(k.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
        print(f"{relays} relays under a limit of {limit} descriptors", file=sys.stderr)

        async def load():
            deadline = time.monotonic() + 80
            gate = asyncio.Semaphore(200)  # connects paced to stay inside the listen backlog

            async def relay(i):
                async with gate:
                    reader, writer = await socks5_connect(socks, self.echo_port, deadline)
                try:
                    await echo_round(reader, writer, pattern(i, RELAY_BYTES), deadline)
                except BaseException:
                    writer.close()
                    raise
                return reader, writer

            results = await asyncio.gather(*(relay(i) for i in range(relays)), return_exceptions=True)
            conns = [r for r in results if not isinstance(r, BaseException)]
            failures = [r for r in results if isinstance(r, BaseException)]
            beyond = []
            try:
                self.assertEqual(failures, [], f"{len(failures)} of {relays} relays failed, first: {failures[:1]!r}")

                async def idle():
                    try:
                        _, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", socks), 5)
                        beyond.append(w)
                    except (OSError, asyncio.TimeoutError):
                        pass  # past the listen backlog a connect may wait: it is still a client beyond

                mark = k.mark()
                await asyncio.gather(*(idle() for _ in range(BEYOND)))
                self.assertGreater(len(beyond), MARGIN, "no connection got past the limit")
                await asyncio.to_thread(k.wait_for_line, ACCEPT_ERROR, 20, mark)
                self.assertIsNone(k.proc.poll(), "korvane ended at the limit")

                # At the limit every relay still carries data both ways.
                rounds = await asyncio.gather(
                    *(echo_round(r, w, pattern(i, 64), deadline) for i, (r, w) in enumerate(conns)),
                    return_exceptions=True)
                broken = [r for r in rounds if r is not None]
                self.assertEqual(broken, [], f"{len(broken)} relays stopped at the limit, first: {broken[:1]!r}")
            finally:
                for w in beyond:
                    w.close()
                for _, w in conns:
                    w.close()

        asyncio.run(asyncio.wait_for(load(), 100))

        # The descriptors come back: a new client is served.
        opener = functools.partial(socks5_tunnel, socks, self.echo_port, timeout=20)
        self.assertEqual(echo_once_served(opener, b"after the limit", 20), b"after the limit")
        self.assertIsNone(k.proc.poll(), "korvane ended")


if __name__ == "__main__":
    main()
