"""Peers of the TUN test, run inside its network namespaces: servers, and clients that check
what comes back. Standard library only."""

import errno
import hashlib
import http.server
import ipaddress
import resource
import select
import socket
import socketserver
import sys
import threading
import time


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(hard, 8192)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class BlobHandler(http.server.BaseHTTPRequestHandler):
    """GET sends the blob file; PUT answers the SHA-256 of the body it received."""
    blob = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.blob, "rb") as f:
            data_len = f.seek(0, 2)
            f.seek(0)
            self.send_response(200)
            self.send_header("Content-Length", str(data_len))
            self.end_headers()
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.wfile.write(chunk)

    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        h = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        body = h.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class ThreadingServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024


class ThreadingServer6(ThreadingServer):
    address_family = socket.AF_INET6


# Linux's values; not every Python names them.
IP_MTU_DISCOVER, IP_RECVERR, IP_MTU = 10, 11, 14
IPV6_MTU_DISCOVER, IPV6_MTU, IPV6_RECVERR = 23, 24, 25
PMTUDISC_DO = 2


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def serve(blob, http_port, echo_port, udp_hosts):
    raise_fd_limit()
    BlobHandler.blob = blob
    httpd = http.server.ThreadingHTTPServer(("0.0.0.0", http_port), BlobHandler)
    httpd.daemon_threads = True
    echo = ThreadingServer(("0.0.0.0", echo_port), EchoHandler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    # One socket per address: a reply leaves from the address the datagram came to.
    for host in udp_hosts[1:]:
        threading.Thread(target=udp_echo_server, args=(host, echo_port), daemon=True).start()
    print("serving", flush=True)
    udp_echo_server(udp_hosts[0], echo_port)


def echo(port, hosts):
    """TCP and UDP echo on `port` of each of `hosts`, IPv4 or IPv6."""
    raise_fd_limit()
    for host in hosts:
        server = (ThreadingServer6 if family_of(host) == socket.AF_INET6 else ThreadingServer)((host, port), EchoHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    for host in hosts[1:]:
        threading.Thread(target=udp_echo_server, args=(host, port), daemon=True).start()
    print("serving", flush=True)
    udp_echo_server(hosts[0], port)


def udp_echo_server(host, port):
    udp = socket.socket(family_of(host), socket.SOCK_DGRAM)
    udp.bind((host, port))
    while True:
        data, peer = udp.recvfrom(65536)
        udp.sendto(data, peer)


def many(host, port, count):
    """Opens `count` connections at once, then has each one echo a line of its own."""
    raise_fd_limit()
    socks = []
    for i in range(count):
        s = socket.create_connection((host, port), timeout=20)
        socks.append(s)
    for i, s in enumerate(socks):
        s.sendall(f"line {i}\n".encode())
    for i, s in enumerate(socks):
        want = f"line {i}\n".encode()
        got = b""
        while len(got) < len(want):
            chunk = s.recv(len(want) - len(got))
            if not chunk:
                break
            got += chunk
        if got != want:
            print(f"connection {i}: {got!r}", flush=True)
            return 1
    for s in socks:
        s.close()
    print(f"ok {count}", flush=True)
    return 0


def echo_each(host, port, sizes, tries, timeout, done):
    """Datagrams of each of `sizes` (larger ones the system cuts into IP fragments), each echoed
    whole from where it went within `tries` sends; prints `done` at the end."""
    s = socket.socket(family_of(host), socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.settimeout(timeout)
    for size in sizes:
        payload = bytes((i * 7 + size) % 256 for i in range(size))
        for _ in range(tries):
            s.sendto(payload, (host, port))
            try:
                data, peer = s.recvfrom(65536)
            except socket.timeout:
                continue
            if data != payload or peer[:2] != (host, port):
                print(f"bad echo of {size}: {len(data)} bytes from {peer}", flush=True)
                return 1
            break
        else:
            print(f"no echo of {size}", flush=True)
            return 1
    print(done, flush=True)
    return 0


def udp_echo(host, port):
    return echo_each(host, port, (1, 512, 1232, 1400, 4000), 5, 2, "ok udp")


def udp_big(host, port, sizes):
    return echo_each(host, port, sizes, 3, 3, f"ok big {' '.join(map(str, sizes))}")


def told_unreachable(e):
    """0 when the error is the one a refusing route or an ICMP unreachable gives."""
    if e.errno in (errno.ENETUNREACH, errno.EHOSTUNREACH):
        print(f"unreachable {errno.errorcode[e.errno]}", flush=True)
        return 0
    print(f"other error {e!r}", flush=True)
    return 1


def v6_refused(host, port):
    try:
        socket.create_connection((host, port), timeout=10)
    except OSError as e:
        return told_unreachable(e)
    print("connected", flush=True)
    return 1


def udp_refused(host, port):
    """A datagram whose answer is an ICMP error: the next receive on the connected socket tells it."""
    s = socket.socket(family_of(host), socket.SOCK_DGRAM)
    # An unreachable network is no hard error: only a socket that asks is told.
    if family_of(host) == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVERR, 1)
    else:
        s.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
    s.settimeout(5)
    for _ in range(3):
        try:
            s.connect((host, port))  # a route that refuses tells it here already
            s.send(b"ping")
            s.recv(100)
        except socket.timeout:
            continue
        except OSError as e:
            return told_unreachable(e)
        print("answered", flush=True)
        return 1
    print("no answer", flush=True)
    return 1


def path_mtu(host, port):
    """The path MTU the system gives a connected UDP socket that may not fragment, and whether a
    datagram of exactly that size leaves and one byte more is refused."""
    family = family_of(host)
    s = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_MTU_DISCOVER, PMTUDISC_DO)
        overhead = 48
    else:
        s.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, PMTUDISC_DO)
        overhead = 28
    s.connect((host, port))
    mtu = s.getsockopt(socket.IPPROTO_IPV6, IPV6_MTU) if family == socket.AF_INET6 else \
        s.getsockopt(socket.IPPROTO_IP, IP_MTU)
    s.send(bytes(mtu - overhead))
    try:
        s.send(bytes(mtu - overhead + 1))
        print(f"mtu {mtu}, and more left too", flush=True)
        return 1
    except OSError as e:
        if e.errno != errno.EMSGSIZE:
            raise
    print(f"mtu {mtu}", flush=True)
    return 0


def sniff(iface, seconds):
    """Tells every IPv6 packet that `iface` receives from a global source (not the link's own
    neighbour discovery or multicast listener chatter, whose sources are link-local or
    unspecified), for at most `seconds`."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x86DD))
    s.bind((iface, 0))
    print("sniffing", flush=True)
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        if not select.select([s], [], [], left)[0]:
            break
        packet = s.recv(65536)
        if len(packet) < 40:
            continue
        src, dst = ipaddress.IPv6Address(packet[8:24]), ipaddress.IPv6Address(packet[24:40])
        if src.is_link_local or src.is_unspecified:
            continue
        print(f"ipv6 {src} > {dst} next header {packet[6]} length {len(packet)}", flush=True)
    return 0


def hold(host, port):
    """One echoed line, then waits for the connection to end and tells how it ended."""
    s = socket.create_connection((host, port), timeout=30)
    s.sendall(b"hello\n")
    if s.recv(6) != b"hello\n":
        print("no echo", flush=True)
        return 1
    print("established", flush=True)
    try:
        data = s.recv(1)
        print("ended" if not data else "data", flush=True)
    except ConnectionResetError:
        print("ended", flush=True)
    except socket.timeout:
        print("still open", flush=True)
    return 0


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "serve":
        serve(args[0], int(args[1]), int(args[2]), args[3:])
    elif cmd == "many":
        sys.exit(many(args[0], int(args[1]), int(args[2])))
    elif cmd == "udp":
        sys.exit(udp_echo(args[0], int(args[1])))
    elif cmd == "udp-big":
        sys.exit(udp_big(args[0], int(args[1]), [int(a) for a in args[2:]]))
    elif cmd == "v6":
        sys.exit(v6_refused(args[0], int(args[1])))
    elif cmd == "echo":
        echo(int(args[0]), args[1:])
    elif cmd == "udp-refused":
        sys.exit(udp_refused(args[0], int(args[1])))
    elif cmd == "pmtu":
        sys.exit(path_mtu(args[0], int(args[1])))
    elif cmd == "sniff":
        sys.exit(sniff(args[0], float(args[1])))
    elif cmd == "hold":
        sys.exit(hold(args[0], int(args[1])))
