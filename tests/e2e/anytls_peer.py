"""An AnyTLS client and a recording AnyTLS server written from the wire description alone, for the
end-to-end tests: frames of 7-byte headers after a preface of SHA-256(password), a padding length
and padding, over TLS from Python's ssl module."""

import hashlib
import socket
import ssl
import struct
import threading

WASTE, SYN, PSH, FIN, SETTINGS, ALERT, UPDATE_PADDING, SYNACK, HEART_REQ, HEART_RESP, SERVER_SETTINGS = range(11)
UOT_MAGIC = b"sp.v2.udp-over-tcp.arpa"


def frame(cmd, sid, data=b""):
    return struct.pack("!BIH", cmd, sid, len(data)) + data


def socks_addr(host, port):
    try:
        return b"\x01" + socket.inet_aton(host) + struct.pack("!H", port)
    except OSError:
        name = host.encode() if isinstance(host, str) else host
        return b"\x03" + bytes([len(name)]) + name + struct.pack("!H", port)


def uot_addr(host, port):
    return b"\x00" + socket.inet_aton(host) + struct.pack("!H", port)


def recv_exact(sock, n):
    got = b""
    while len(got) < n:
        part = sock.recv(n - len(got))
        if not part:
            raise EOFError(f"stream ended after {len(got)} of {n} bytes")
        got += part
    return got


class Client:
    """One session: streams are opened and read by id; frames are read by one thread."""

    def __init__(self, port, password, version=2, timeout=10):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.password = password
        self.version = version
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        # One SSL object must not be read and written at once: the reader holds this while it
        # reads, briefly (the socket's timeout), and every send takes it.
        self.io_lock = threading.Lock()
        self.data = {}
        self.fins = set()
        self.synacks = set()
        self.refusals = {}  # stream id: the text of a SynAck that refused it
        self.control = []
        self.ended = False
        self.next_id = 1

    def authenticate(self, padding=b"\x00" * 5):
        self.sock.sendall(hashlib.sha256(self.password.encode()).digest() + struct.pack("!H", len(padding)) + padding)
        text = f"v={self.version}\nclient=python-test/1\npadding-md5=00000000000000000000000000000000\n".encode()
        self.sock.sendall(frame(SETTINGS, 0, text))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buf = b""
        self.sock.settimeout(0.05)
        try:
            while True:
                with self.io_lock:
                    try:
                        part = self.sock.recv(1 << 16)
                    except (socket.timeout, ssl.SSLWantReadError):
                        continue
                if not part:
                    raise EOFError("session ended")
                buf += part
                while len(buf) >= 7:
                    cmd, sid, n = struct.unpack("!BIH", buf[:7])
                    if len(buf) < 7 + n:
                        break
                    data, buf = buf[7:7 + n], buf[7 + n:]
                    self._deliver(cmd, sid, data)
        except (EOFError, OSError):
            with self.cond:
                self.ended = True
                self.cond.notify_all()

    def _deliver(self, cmd, sid, data):
        with self.cond:
            if cmd == PSH:
                self.data.setdefault(sid, bytearray()).extend(data)
            elif cmd == FIN:
                self.fins.add(sid)
            elif cmd == SYNACK:
                self.synacks.add(sid)
                if data:
                    self.refusals[sid] = data
            else:
                self.control.append((cmd, sid, data))
            self.cond.notify_all()

    def send(self, cmd, sid, data=b""):
        self.send_bytes(frame(cmd, sid, data))

    def send_bytes(self, data):
        """Frames already put together, in one write."""
        with self.io_lock:
            timeout = self.sock.gettimeout()
            self.sock.settimeout(10)
            try:
                self.sock.sendall(data)
            finally:
                self.sock.settimeout(timeout)

    def open(self, host, port):
        return self.open_many(host, port, 1)[0]

    def open_many(self, host, port, count):
        """Opens `count` streams to one target with one write; gives their ids."""
        ids = [self.next_id + 2 * i for i in range(count)]
        self.next_id += 2 * count
        target = socks_addr(host, port)
        self.send_bytes(b"".join(frame(SYN, sid) + frame(PSH, sid, target) for sid in ids))
        return ids

    def wait(self, pred, timeout=10):
        with self.cond:
            if not self.cond.wait_for(lambda: pred() or self.ended, timeout):
                raise TimeoutError("no answer from the server")
            return pred()

    def read_until_fin(self, sid, timeout=20):
        self.wait(lambda: sid in self.fins, timeout)
        with self.cond:
            return bytes(self.data.get(sid, b""))

    def close(self):
        # The reader must be off the socket before its descriptor is freed, or it would read
        # whatever connection gets the number next.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if getattr(self, "reader", None):
            self.reader.join(timeout=5)
        try:
            self.sock.close()
        except OSError:
            pass


class RecordingServer:
    """Accepts one TLS client and records, for every TLS record the client sends, how many
    plaintext bytes it carried, and the plaintext itself. It never answers a frame."""

    def __init__(self, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.records = []  # plaintext of each application-data record, in order
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        conn.settimeout(30)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = self.ctx.wrap_bio(incoming, outgoing, server_side=True)
        buf = b""
        handshaken = False
        try:
            while True:
                # One record at a time: its plaintext is what one write of the client held.
                while len(buf) < 5:
                    part = conn.recv(65536)
                    if not part:
                        return
                    buf += part
                length = struct.unpack("!H", buf[3:5])[0]
                while len(buf) < 5 + length:
                    part = conn.recv(65536)
                    if not part:
                        return
                    buf += part
                record, buf = buf[:5 + length], buf[5 + length:]
                incoming.write(record)
                if not handshaken:
                    try:
                        obj.do_handshake()
                        handshaken = True
                    except ssl.SSLWantReadError:
                        pass
                    conn.sendall(outgoing.read())
                    continue
                plain = b""
                try:
                    while True:
                        plain += obj.read(65536)
                except ssl.SSLWantReadError:
                    pass
                if outgoing.pending:
                    conn.sendall(outgoing.read())
                if plain:
                    with self.cond:
                        self.records.append(plain)
                        self.cond.notify_all()
        except (OSError, ssl.SSLError):
            return
        finally:
            conn.close()

    def wait_for_stream_bytes(self, sid, n, timeout=10):
        """Waits until the Psh frames of stream `sid` carried n bytes: padding makes the total
        byte count run ahead of what was written."""
        def carried():
            return sum(len(data) for p in split_packets(self.records) for cmd, s, data in p["frames"]
                       if cmd == PSH and s == sid)
        with self.cond:
            ok = self.cond.wait_for(lambda: carried() >= n, timeout)
        if not ok:
            raise TimeoutError(f"stream {sid} carried {carried()} bytes, not {n}")

    def close(self):
        self.listener.close()


def split_packets(records):
    """Groups the records after the preface into packets: a packet starts with a record that
    begins a frame other than Waste. Gives [(frames, record sizes)] where frames are (cmd, sid, data)."""
    stream = b"".join(records[1:])
    starts = set()
    pos = 0
    frames = []
    while pos + 7 <= len(stream):
        cmd, sid, n = struct.unpack("!BIH", stream[pos:pos + 7])
        starts.add(pos)
        frames.append((pos, cmd, sid, stream[pos + 7:pos + 7 + n]))
        pos += 7 + n
    kinds = {p: c for p, c, _, _ in frames}
    packets = []
    pos = 0
    for r in records[1:]:
        if pos in starts and kinds[pos] != WASTE or not packets:
            packets.append({"frames": [], "records": []})
        packets[-1]["records"].append(len(r))
        pos += len(r)
    # Frames to packets by where they start.
    bounds = []
    pos = 0
    for p in packets:
        bounds.append(pos)
        pos += sum(p["records"])
    for start, cmd, sid, data in frames:
        i = max(i for i, b in enumerate(bounds) if b <= start)
        packets[i]["frames"].append((cmd, sid, data))
    return packets
