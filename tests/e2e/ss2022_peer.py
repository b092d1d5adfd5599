"""A Shadowsocks 2022 server for the tests, written from the published 2022 edition (TCP and UDP,
the AES-GCM and ChaCha20-Poly1305 methods), with the BLAKE3 key derivation and XChaCha20 it needs
in plain Python. Test code: small and slow on purpose.

Run: ss2022_peer.py METHOD BASE64_KEY PORT [replay]. Serves TCP and UDP on 127.0.0.1:PORT, prints
"ready", then one line "udp session=<hex> packet=<n>" for every datagram a client sends. With
"replay" it sends every UDP reply twice, as an attacker who repeats datagrams would."""

import base64
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

# ---- BLAKE3, derive_key mode only (inputs of any length; outputs up to 64 bytes) ----

_IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
_PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
_CHUNK_START, _CHUNK_END, _PARENT, _ROOT = 1, 2, 4, 8
_DERIVE_CONTEXT, _DERIVE_MATERIAL = 32, 64
_M32 = 0xFFFFFFFF


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & _M32
    s[d] = ((s[d] ^ s[a]) >> 16 | (s[d] ^ s[a]) << 16) & _M32
    s[c] = (s[c] + s[d]) & _M32
    s[b] = ((s[b] ^ s[c]) >> 12 | (s[b] ^ s[c]) << 20) & _M32
    s[a] = (s[a] + s[b] + y) & _M32
    s[d] = ((s[d] ^ s[a]) >> 8 | (s[d] ^ s[a]) << 24) & _M32
    s[c] = (s[c] + s[d]) & _M32
    s[b] = ((s[b] ^ s[c]) >> 7 | (s[b] ^ s[c]) << 25) & _M32


def _compress(cv, block, counter, block_len, flags):
    m = list(struct.unpack("<16I", block.ljust(64, b"\0")))
    s = list(cv) + _IV[:4] + [counter & _M32, counter >> 32, block_len, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1]); _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5]); _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9]); _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13]); _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in _PERM]
    return [s[i] ^ s[i + 8] for i in range(8)] + [s[i + 8] ^ cv[i] for i in range(8)]


def _hash(data, key_words, flags, out_len):
    """The tree hash; the root is compressed with ROOT and its output read in 64-byte blocks."""
    chunks = [data[i:i + 1024] for i in range(0, len(data), 1024)] or [b""]
    stack = []
    root = None
    for index, chunk in enumerate(chunks):
        cv = key_words
        blocks = [chunk[i:i + 64] for i in range(0, len(chunk), 64)] or [b""]
        for bi, block in enumerate(blocks):
            f = flags | (_CHUNK_START if bi == 0 else 0)
            if bi == len(blocks) - 1:
                node = (cv, block, index, len(block), f | _CHUNK_END)
            else:
                cv = _compress(cv, block, index, 64, f)[:8]
        if index == len(chunks) - 1:
            root = node
            break
        cv = _compress(*node)[:8]
        total = index + 1
        while total & 1 == 0:
            left = stack.pop()
            cv = _compress(key_words, struct.pack("<16I", *left, *cv), 0, 64, flags | _PARENT)[:8]
            total >>= 1
        stack.append(cv)
    while stack:
        left = stack.pop()
        right = _compress(*root)[:8]
        root = (key_words, struct.pack("<16I", *left, *right), 0, 64, flags | _PARENT)
    cv, block, _, block_len, f = root
    out = b""
    counter = 0
    while len(out) < out_len:
        out += struct.pack("<16I", *_compress(cv, block, counter, block_len, f | _ROOT))
        counter += 1
    return out[:out_len]


def blake3_derive_key(context, material, out_len=32):
    ctx_key = _hash(context.encode(), _IV, _DERIVE_CONTEXT, 32)
    return _hash(material, list(struct.unpack("<8I", ctx_key)), _DERIVE_MATERIAL, out_len)


# ---- XChaCha20-Poly1305 from HChaCha20 and the IETF construction ----

def _hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *struct.unpack("<8I", key), *struct.unpack("<4I", nonce16)]

    def qr(a, b, c, d):
        s[a] = (s[a] + s[b]) & _M32; s[d] ^= s[a]; s[d] = (s[d] << 16 | s[d] >> 16) & _M32
        s[c] = (s[c] + s[d]) & _M32; s[b] ^= s[c]; s[b] = (s[b] << 12 | s[b] >> 20) & _M32
        s[a] = (s[a] + s[b]) & _M32; s[d] ^= s[a]; s[d] = (s[d] << 8 | s[d] >> 24) & _M32
        s[c] = (s[c] + s[d]) & _M32; s[b] ^= s[c]; s[b] = (s[b] << 7 | s[b] >> 25) & _M32
    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack("<8I", *s[0:4], *s[12:16])


def xchacha_seal(key, nonce24, plain):
    return ChaCha20Poly1305(_hchacha20(key, nonce24[:16])).encrypt(b"\0" * 4 + nonce24[16:], plain, None)


def xchacha_open(key, nonce24, sealed):
    return ChaCha20Poly1305(_hchacha20(key, nonce24[:16])).decrypt(b"\0" * 4 + nonce24[16:], sealed, None)


# ---- the 2022 edition ----

METHODS = {
    "2022-blake3-aes-128-gcm": (16, AESGCM),
    "2022-blake3-aes-256-gcm": (32, AESGCM),
    "2022-blake3-chacha20-ietf-poly1305": (32, ChaCha20Poly1305),
}
SUBKEY = "shadowsocks 2022 session subkey"
MAX_SKEW = 30


def subkey(psk, salt):
    return blake3_derive_key(SUBKEY, psk + salt, len(psk))


def read_addr(buf, at):
    kind = buf[at]
    if kind == 1:
        host, at = socket.inet_ntoa(buf[at + 1:at + 5]), at + 5
    elif kind == 4:
        host, at = socket.inet_ntop(socket.AF_INET6, buf[at + 1:at + 17]), at + 17
    elif kind == 3:
        n = buf[at + 1]
        host, at = buf[at + 2:at + 2 + n].decode(), at + 2 + n
    else:
        raise ValueError(f"address type {kind}")
    return host, struct.unpack("!H", buf[at:at + 2])[0], at + 2


def socks_addr(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack("!H", port)


class Sealer:
    def __init__(self, aead_cls, key):
        self.aead, self.n = aead_cls(key), 0

    def _nonce(self):
        nonce = self.n.to_bytes(12, "little")
        self.n += 1
        return nonce

    def seal(self, data):
        return self.aead.encrypt(self._nonce(), data, None)

    def open(self, data):
        return self.aead.decrypt(self._nonce(), data, None)


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        part = sock.recv(n - len(out))
        if not part:
            raise EOFError
        out += part
    return bytes(out)


class Server:
    def __init__(self, method, psk, port, replay=False):
        self.replay = replay
        self.key_len, self.aead = METHODS[method]
        self.method, self.psk = method, psk
        assert len(psk) == self.key_len
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", port))
        self.tcp.listen(64)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", port))
        self.udp_sessions = {}  # client session id -> (server session id, packet counter list, target socket)
        self.lock = threading.Lock()

    # TCP: request header, then chunks both ways.
    def serve_tcp(self, conn):
        try:
            salt = recv_exact(conn, self.key_len)
            rx = Sealer(self.aead, subkey(self.psk, salt))
            fixed = rx.open(recv_exact(conn, 11 + 16))
            kind, ts, var_len = struct.unpack("!BQH", fixed)
            if kind != 0 or abs(ts - time.time()) > MAX_SKEW:
                raise ValueError("bad request header")
            var = rx.open(recv_exact(conn, var_len + 16))
            host, port, at = read_addr(var, 0)
            (pad,) = struct.unpack("!H", var[at:at + 2])
            initial = var[at + 2 + pad:]
            if not initial and pad == 0:
                raise ValueError("header without payload and without padding")
            target = socket.create_connection((host, port), timeout=10)
            target.settimeout(None)
            if initial:
                target.sendall(initial)
        except (EOFError, ValueError, OSError, Exception):
            conn.close()
            return
        threading.Thread(target=self._tcp_down, args=(conn, target, salt), daemon=True).start()
        try:
            while True:
                (n,) = struct.unpack("!H", rx.open(recv_exact(conn, 2 + 16)))
                target.sendall(rx.open(recv_exact(conn, n + 16)))
        except (EOFError, OSError, Exception):
            pass
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _tcp_down(self, conn, target, request_salt):
        salt = os.urandom(self.key_len)
        tx = Sealer(self.aead, subkey(self.psk, salt))
        first = True
        try:
            while True:
                data = target.recv(0xFFFF)
                if not data:
                    break
                if first:
                    head = struct.pack("!BQ", 1, int(time.time())) + request_salt + struct.pack("!H", len(data))
                    conn.sendall(salt + tx.seal(head) + tx.seal(data))
                    first = False
                else:
                    conn.sendall(tx.seal(struct.pack("!H", len(data))) + tx.seal(data))
        except OSError:
            pass
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        target.close()

    # UDP: one target socket per client session.
    def open_packet(self, d):
        if self.aead is ChaCha20Poly1305:
            plain = xchacha_open(self.psk, d[:24], d[24:])
            sid, pid = struct.unpack("!QQ", plain[:16])
            return sid, pid, plain[16:]
        header = Cipher(algorithms.AES(self.psk), modes.ECB()).decryptor().update(d[:16])
        sid, pid = struct.unpack("!QQ", header)
        body = self.aead(subkey(self.psk, header[:8])).decrypt(header[4:16], d[16:], None)
        return sid, pid, body

    def seal_packet(self, sid, pid, body):
        header = struct.pack("!QQ", sid, pid)
        if self.aead is ChaCha20Poly1305:
            nonce = os.urandom(24)
            return nonce + xchacha_seal(self.psk, nonce, header + body)
        sealed_header = Cipher(algorithms.AES(self.psk), modes.ECB()).encryptor().update(header)
        return sealed_header + self.aead(subkey(self.psk, header[:8])).encrypt(header[4:16], body, None)

    def serve_udp(self):
        while True:
            d, client = self.udp.recvfrom(65535)
            try:
                sid, pid, body = self.open_packet(d)
                kind, ts, pad = struct.unpack("!BQH", body[:11])
                if kind != 0 or abs(ts - time.time()) > MAX_SKEW:
                    continue
                host, port, at = read_addr(body, 11 + pad)
            except Exception:
                continue
            print(f"udp session={sid:016x} packet={pid}", flush=True)
            with self.lock:
                session = self.udp_sessions.get(sid)
                if session is None:
                    target = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    target.bind(("127.0.0.1", 0))
                    session = [int.from_bytes(os.urandom(8), "big"), 0, target]
                    self.udp_sessions[sid] = session
                    threading.Thread(target=self._udp_replies, args=(sid, session, client), daemon=True).start()
            session[2].sendto(body[at:], (host, port))

    def _udp_replies(self, client_sid, session, client):
        while True:
            data, (host, port) = session[2].recvfrom(65535)
            body = struct.pack("!BQQH", 1, int(time.time()), client_sid, 0) + socks_addr(host, port) + data
            with self.lock:
                pid = session[1]
                session[1] += 1
            sealed = self.seal_packet(session[0], pid, body)
            for _ in range(2 if self.replay else 1):
                self.udp.sendto(sealed, client)

    def run(self):
        threading.Thread(target=self.serve_udp, daemon=True).start()
        print("ready", flush=True)
        while True:
            conn, _ = self.tcp.accept()
            threading.Thread(target=self.serve_tcp, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    Server(sys.argv[1], base64.b64decode(sys.argv[2]), int(sys.argv[3]), sys.argv[4:] == ["replay"]).run()
