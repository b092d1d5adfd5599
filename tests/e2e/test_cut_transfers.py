"""A transfer that korvane's stop cuts short reaches the application as a reset, never as the end of
the data: a download through korvane's ShadowQUIC outbound whose ShadowQUIC server is stopped, and a
download through a korvane SOCKS5 server that is stopped itself. Anything that does not carry its
own length would take a cut file for a whole one."""

import signal
import socket

from harness import E2ETest, TcpServer, free_port, main, proxy_config, read_to_end, socks5_connect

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


class CutTransfers(E2ETest):
    def setUp(self):
        super().setUp()
        self.origin = Firehose()
        self.addCleanup(self.origin.close)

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
        sq_port, mix = free_port(), free_port()
        server = self.start_proxy(
            proxy_config({"sqin": {"type": "shadowquic", "address": "127.0.0.1", "port": sq_port,
                                   "username": "u", "password": "p"}}, dns=DNS),
            "server.json", ready="ShadowQuic inbound listening on")
        outbound = {"type": "shadowquic", "address": "127.0.0.1", "port": sq_port, "username": "u",
                    "password": "p", "tls": {"enable": True, "insecure": True}}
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


if __name__ == "__main__":
    main()
