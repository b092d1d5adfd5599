"""Many connections at once through korvane's SOCKS5 inbound to a local TCP echo server: every
one carries its bytes exactly, and a thousand idle relays cost only a little memory."""

import asyncio
import os
import socket
import struct
import sys
import time

from harness import KORVANE_BIN, E2ETest, free_port, main, raise_file_limit, vm_rss_kib, wait_for_port

CONCURRENT = 2000
IDLE = 1000
PAYLOAD = 16 * 1024
# Measured growth is about 4 to 5 MiB per thousand idle relays (observation on, log level info):
# an idle relay is only its state, its two socket waits, the streams, the connection's record and
# log span, with no task left. A relay that kept a task per direction cost 14 to 16 MiB.
IDLE_GROWTH_LIMIT_MIB = 7.0
NEEDED_FILES = 3 * CONCURRENT + 500

ECHO_SERVER = """
import asyncio, resource, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()
async def serve():
    server = await asyncio.start_server(echo, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await server.serve_forever()
asyncio.run(serve())
"""


def pattern(index, size):
    seed = struct.pack("!I", index) * 4
    return (seed * (size // len(seed) + 1))[:size]


async def socks5_connect(port, target_port, deadline):
    """A SOCKS5 CONNECT to 127.0.0.1:target_port; gives the open (reader, writer)."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), deadline - time.monotonic())
    writer.write(b"\x05\x01\x00")
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", target_port))
    await writer.drain()
    greeting = await asyncio.wait_for(reader.readexactly(2), deadline - time.monotonic())
    reply = await asyncio.wait_for(reader.readexactly(10), deadline - time.monotonic())
    if greeting != b"\x05\x00" or reply[:2] != b"\x05\x00":
        raise AssertionError(f"refused: {greeting!r} {reply!r}")
    return reader, writer


async def echo_round(reader, writer, data, deadline):
    writer.write(data)
    await writer.drain()
    got = await asyncio.wait_for(reader.readexactly(len(data)), deadline - time.monotonic())
    if got != data:
        raise AssertionError("echo differs")


class SocksLoad(E2ETest):
    def setUp(self):
        super().setUp()
        hard = raise_file_limit(NEEDED_FILES)
        if hard < NEEDED_FILES:
            self.skipTest(f"open-file hard limit {hard} is below {NEEDED_FILES}")
        self.echo_port = free_port()
        self.peer([sys.executable, "-c", ECHO_SERVER, str(self.echo_port)], port=self.echo_port)
        self.socks = free_port()
        self.write_config({
            "inbounds": {"s": {"type": "socks5", "address": "127.0.0.1", "port": self.socks}},
            "outbounds": {"servers": {"direct": {"type": "direct"}}, "final_outbound": "direct"},
            # Targets are addresses: the DNS server is never asked.
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1",
                                          "port": free_port(kind=socket.SOCK_DGRAM), "outbound": "direct"}},
                    "default_server": "local"},
            "router": {"rules": []},
            "observe": {"enabled": True},
            "log": {"level": "info", "color": False},
        })
        # The limit is set explicitly rather than trusted to be inherited.
        self.k = self.start(["prlimit", f"--nofile={hard}:{hard}", os.path.abspath(KORVANE_BIN), "-c", "config.json"])
        self.k.wait_for_line("Init ok", timeout=20)
        wait_for_port(self.socks)

    def run_async(self, coro, timeout):
        return asyncio.run(asyncio.wait_for(coro, timeout))

    def test_concurrent_connections_each_carry_their_bytes(self):
        async def one(i, all_open, opened, deadline):
            reader, writer = await socks5_connect(self.socks, self.echo_port, deadline)
            try:
                opened.append(i)
                if len(opened) == CONCURRENT:
                    all_open.set()
                # Every relay is live at the same time before any byte moves.
                await asyncio.wait_for(all_open.wait(), deadline - time.monotonic())
                data = pattern(i, PAYLOAD)
                await echo_round(reader, writer, data, deadline)
                # Our end of data travels to the echo, whose end comes back.
                writer.write_eof()
                rest = await asyncio.wait_for(reader.read(), deadline - time.monotonic())
                if rest:
                    raise AssertionError(f"{len(rest)} bytes after the echo")
            finally:
                writer.close()

        async def load():
            deadline = time.monotonic() + 40
            all_open = asyncio.Event()
            opened = []
            # Connects are paced so that korvane's listen backlog never overflows.
            gate = asyncio.Semaphore(200)

            async def paced(i):
                async with gate:
                    pass
                return await one(i, all_open, opened, deadline)

            results = await asyncio.gather(*(paced(i) for i in range(CONCURRENT)), return_exceptions=True)
            return [r for r in results if r is not None]

        failures = self.run_async(load(), 50)
        self.assertEqual(failures, [], f"{len(failures)} of {CONCURRENT} failed, first: {failures[:1]!r}")
        self.assertIsNone(self.k.proc.poll(), "korvane ended")

    def test_idle_relays_cost_little_memory(self):
        pid = self.k.proc.pid

        async def measure():
            deadline = time.monotonic() + 30
            # A few warm-up connections so the first allocations of the road are not counted.
            for i in range(20):
                reader, writer = await socks5_connect(self.socks, self.echo_port, deadline)
                await echo_round(reader, writer, b"warm", deadline)
                writer.close()
            await asyncio.sleep(0.5)
            before = vm_rss_kib(pid)
            conns = []
            try:
                for batch in range(IDLE // 100):
                    opened = await asyncio.gather(
                        *(socks5_connect(self.socks, self.echo_port, deadline) for _ in range(100)))
                    conns.extend(opened)
                # One round trip each proves the relay is up in both directions, now waiting.
                await asyncio.gather(*(echo_round(r, w, b"x", deadline) for r, w in conns))
                await asyncio.sleep(0.5)
                after = vm_rss_kib(pid)
            finally:
                for _, w in conns:
                    w.close()
            return before, after

        before, after = self.run_async(measure(), 40)
        growth_mib = (after - before) / 1024 * (1000 / IDLE)
        print(f"VmRSS {before} KiB -> {after} KiB: {growth_mib:.2f} MiB per thousand idle relays",
              file=sys.stderr)
        self.assertLessEqual(growth_mib, IDLE_GROWTH_LIMIT_MIB)


if __name__ == "__main__":
    main()
