"""A transfer that korvane's stop cuts short reaches the application as a reset, never as the end of
the data: a download through korvane's ShadowQUIC outbound whose ShadowQUIC server is stopped, and a
download through a korvane SOCKS5 server that is stopped itself. Anything that does not carry its
own length would take a cut file for a whole one. Likewise a connect that fails after the inbound
has answered that it stands (SOCKS5, HTTP CONNECT) reaches the client as a reset, never as an
empty answer: directly and through a ShadowQUIC pair, every time."""

import signal
import socket

from harness import (E2ETest, TcpServer, free_port, main, proxy_config, read_http_head, read_to_end,
                     socks5_connect)

DNS = {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(kind=socket.SOCK_DGRAM),
                              "outbound": "direct"}},
       "default_server": "local"}
BEFORE_STOP = 8 * 1024 * 1024


class Firehose(TcpServer):
    """Sends bytes until the connection breaks: a download that never ends by itself."""

    def handle(self, conn):
        chunk = bytes(range(256)) * 256
        while True:
            conn.sendall(chunk)


TRIES = 30


def http_connect(port, target_port):
    """A connection through the HTTP proxy on `port` to 127.0.0.1:target_port, once the proxy has
    answered that the tunnel stands."""
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    lines, rest = read_http_head(c)
    assert lines[0].split(" ")[1] == "200", lines
    assert not rest, rest
    return c


class CutTransfers(E2ETest):
    def setUp(self):
        super().setUp()
        self.origin = Firehose()
        self.addCleanup(self.origin.close)

    def start_shadowquic_server(self):
        """A ShadowQUIC server korvane, and the outbound entry that reaches it."""
        sq_port = free_port()
        server = self.start_proxy(
            proxy_config({"sqin": {"type": "shadowquic", "address": "127.0.0.1", "port": sq_port,
                                   "username": "u", "password": "p"}}, dns=DNS),
            "server.json", ready="ShadowQuic inbound listening on")
        outbound = {"type": "shadowquic", "address": "127.0.0.1", "port": sq_port, "username": "u",
                    "password": "p", "tls": {"enable": True, "insecure": True}}
        return server, outbound

    def download_then_stop(self, proxy_port, stopped):
        """Reads through the SOCKS5 proxy until BEFORE_STOP bytes have come, stops `stopped`, and
        reads on: gives how the download ended ("reset" or "eof") and the bytes read in all."""
        c = socks5_connect(proxy_port, self.origin.port, timeout=20)
        self.addCleanup(c.close)
        got = 0
        while got < BEFORE_STOP:
            part = c.recv(65536)
            self.assertTrue(part, f"ended after {got} bytes, before the stop")
            got += len(part)
        stopped.signal(signal.SIGTERM)
        ended, more = read_to_end(c, 30)
        self.assertNotEqual(ended, "timeout", f"neither an end nor a reset within 30 s after {got + more} bytes")
        return ended, got + more

    def test_shadowquic_server_stopped_mid_download_resets_the_application(self):
        mix = free_port()
        server, outbound = self.start_shadowquic_server()
        client = self.start_proxy(
            proxy_config({"m": {"type": "mix", "address": "127.0.0.1", "port": mix}}, {"sq": outbound}, "sq",
                         dns=DNS),
            "client.json", ports=[mix])
        how, got = self.download_then_stop(mix, server)
        self.assertEqual(how, "reset", f"the cut download looked complete after {got} bytes")
        self.assertEqual(server.wait(), 0)
        client.wait_for_line("connection closed by peer: code 263")

    def test_socks5_server_stopped_mid_download_resets_the_application(self):
        port = free_port()
        k = self.start_proxy(proxy_config({"s": {"type": "socks5", "address": "127.0.0.1", "port": port}}, dns=DNS),
                             ports=[port])
        how, got = self.download_then_stop(port, k)
        self.assertEqual(how, "reset", f"the cut download looked complete after {got} bytes")
        self.assertEqual(k.wait(), 0)
        k.wait_for_line("Connection closed by stop signal")

    def assert_refused_connects_reset(self, inbounds, servers=None, final="direct"):
        """Every inbound of `inbounds` (tag: (config, connect function)) is asked TRIES times for a
        port on which nothing listens; each answered attempt must end in a reset."""
        refused = free_port()  # claimed, never bound: the system refuses it
        k = self.start_proxy(proxy_config({tag: cfg for tag, (cfg, _) in inbounds.items()}, servers, final, dns=DNS),
                             f"client-{refused}.json", ports=[cfg["port"] for cfg, _ in inbounds.values()])
        for tag, (cfg, connect) in inbounds.items():
            with self.subTest(inbound=tag):
                ends = []
                for _ in range(TRIES):
                    with connect(cfg["port"], refused) as c:
                        ends.append(read_to_end(c, 10)[0])
                self.assertEqual(ends.count("reset"), TRIES, ends)
        return k

    def every_inbound(self):
        return {
            "socks5": ({"type": "socks5", "address": "127.0.0.1", "port": free_port()}, socks5_connect),
            "mix-socks5": ({"type": "mix", "address": "127.0.0.1", "port": free_port()}, socks5_connect),
            "mix-http": ({"type": "mix", "address": "127.0.0.1", "port": free_port()}, http_connect),
            "http": ({"type": "http", "address": "127.0.0.1", "port": free_port()}, http_connect),
        }

    def test_a_refused_connect_resets_the_client_every_time(self):
        k = self.assert_refused_connects_reset(self.every_inbound())
        k.wait_for_count("Failed to connect", 4 * TRIES)

    def test_a_connect_refused_behind_shadowquic_resets_the_client_every_time(self):
        server, outbound = self.start_shadowquic_server()
        inbounds = self.every_inbound()
        self.assert_refused_connects_reset({t: inbounds[t] for t in ("socks5", "mix-socks5")}, {"sq": outbound}, "sq")
        server.wait_for_count("Failed to connect", 2 * TRIES)


if __name__ == "__main__":
    main()
