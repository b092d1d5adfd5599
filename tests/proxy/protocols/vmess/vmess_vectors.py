#!/usr/bin/python3
"""Computes the VMess test vectors of vmess_codec_test.cpp with Python's hashlib and hmac and the
cryptography package, apart from the code under test. Run it and paste its output over the
generated block of the test to change a vector."""

import hashlib
import hmac
import struct
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305


def kdf(key, *path):
    def hmac_over(hashfn, k, msg):
        if len(k) > 64:
            k = hashfn(k)
        k = k.ljust(64, b"\0")
        return hashfn(bytes(b ^ 0x5C for b in k) + hashfn(bytes(b ^ 0x36 for b in k) + msg))

    fn = lambda m: hmac.new(b"VMess AEAD KDF", m, hashlib.sha256).digest()
    for p in path:
        fn = (lambda prev, p: lambda m: hmac_over(prev, p, m))(fn, p)
    return fn(key)


def md5(*parts):
    return hashlib.md5(b"".join(parts)).digest()


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def cfb(key, iv, data, encrypt=True):
    c = Cipher(algorithms.AES(key), modes.CFB(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def hexs(b):
    return b.hex()


def out(name, value):
    print(f'constexpr std::string_view {name} = "{value}";')


UUID = bytes.fromhex("b831381d63244d53ad4f8cda48b30811")
CMD_KEY = md5(UUID, b"c48619fe-8f02-49e0-b9e9-edf763e17e21")
ALT1 = md5(UUID, b"16167dc8-16b6-4e6d-b8bb-65dd68113a81")
ALT2 = md5(ALT1, b"16167dc8-16b6-4e6d-b8bb-65dd68113a81")
out("kCmdKey", hexs(CMD_KEY))
out("kAlterId1", hexs(ALT1))
out("kAlterId2", hexs(ALT2))

LONG = bytes(range(70))
out("kKdf1", hexs(kdf(b"key material", b"AES Auth ID Encryption")))
out("kKdf2", hexs(kdf(b"key material", b"first", b"second")))
out("kKdf3", hexs(kdf(CMD_KEY, b"VMess Header AEAD Key", bytes(16), bytes(8))))
out("kKdfLong", hexs(kdf(b"m", LONG, b"x")))
out("kFnv", f"{fnv1a(b'vmess header'):08x}")
out("kCrc", f"{zlib.crc32(b'vmess header') & 0xFFFFFFFF:08x}")

# The session material of the header tests: bytes 0..32.
RAND = bytes(range(33))
IV, KEY, RESP = RAND[:16], RAND[16:32], RAND[32]
out("kAeadRespKey", hexs(hashlib.sha256(KEY).digest()[:16]))
out("kAeadRespIv", hexs(hashlib.sha256(IV).digest()[:16]))
out("kLegacyRespKey", hexs(md5(KEY)))
out("kLegacyRespIv", hexs(md5(IV)))

# Plain header: TCP to 1.2.3.4:80, AES-128-GCM, no padding.
head = bytes([1]) + IV + KEY + bytes([RESP, 1, 0x03, 0, 1]) + struct.pack("!H", 80) + bytes([1, 1, 2, 3, 4])
plain = head + struct.pack("!I", fnv1a(head))
out("kPlainHeader", hexs(plain))

TIME = 1700000000
AUTH_RANDOM = bytes([0xA1, 0xB2, 0xC3, 0xD4])
NONCE = bytes([9, 8, 7, 6, 5, 4, 3, 2])
t = struct.pack("!Q", TIME)
block = t + AUTH_RANDOM
block += struct.pack("!I", zlib.crc32(block) & 0xFFFFFFFF)
auth_id = ecb(kdf(CMD_KEY, b"AES Auth ID Encryption")[:16], block)
def seal(klabel, nlabel, data):
    k = kdf(CMD_KEY, klabel, auth_id, NONCE)[:16]
    n = kdf(CMD_KEY, nlabel, auth_id, NONCE)[:12]
    return AESGCM(k).encrypt(n, data, auth_id)
aead_req = auth_id + seal(b"VMess Header AEAD Key_Length", b"VMess Header AEAD Nonce_Length",
                          struct.pack("!H", len(plain))) + NONCE + seal(b"VMess Header AEAD Key",
                                                                         b"VMess Header AEAD Nonce", plain)
out("kAeadRequest", hexs(aead_req))

legacy_req = hmac.new(UUID, t, hashlib.md5).digest() + cfb(CMD_KEY, md5(t * 4), plain)
out("kLegacyRequest", hexs(legacy_req))

# Body chunks from the request key and IV: "hello" then "world!" in each cipher.
def chunks(kind, key, iv, payloads):
    res = b""
    for count, p in enumerate(payloads):
        nonce = struct.pack("!H", count) + iv[2:12]
        if kind == "aes":
            sealed = AESGCM(key).encrypt(nonce, p, None)
        elif kind == "chacha":
            k = md5(key) + md5(md5(key))
            sealed = ChaCha20Poly1305(k).encrypt(nonce, p, None)
        else:
            sealed = p
        res += struct.pack("!H", len(sealed)) + sealed
    return res
for kind in ("aes", "chacha", "none"):
    out(f"kChunks_{kind}", hexs(chunks(kind, KEY, IV, [b"hello", b"world!"])))

# Server responses to the material above, each followed by chunks "pong" and "" (the end).
rkey, riv = hashlib.sha256(KEY).digest()[:16], hashlib.sha256(IV).digest()[:16]
def aead_response(auth, command=0):
    head = bytes([auth, 0, command, 0])
    lk, ln = kdf(rkey, b"AEAD Resp Header Len Key")[:16], kdf(riv, b"AEAD Resp Header Len IV")[:12]
    hk, hn = kdf(rkey, b"AEAD Resp Header Key")[:16], kdf(riv, b"AEAD Resp Header IV")[:12]
    return AESGCM(lk).encrypt(ln, struct.pack("!H", len(head)), None) + AESGCM(hk).encrypt(hn, head, None)
out("kAeadResponse", hexs(aead_response(RESP) + chunks("aes", rkey, riv, [b"pong", b""])))
out("kAeadResponseBadAuth", hexs(aead_response(RESP ^ 1)))
out("kAeadResponseDynamicPort", hexs(aead_response(RESP, command=1)))
lkey, liv = md5(KEY), md5(IV)
out("kLegacyResponse", hexs(cfb(lkey, liv, bytes([RESP, 0, 0, 0])) + chunks("chacha", lkey, liv, [b"pong", b""])))
out("kLegacyResponseBadAuth", hexs(cfb(lkey, liv, bytes([RESP ^ 1, 0, 0, 0]))))
