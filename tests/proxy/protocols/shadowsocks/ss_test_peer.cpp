/*
 * Plays the server in the Shadowsocks tests: two functions decrypt what a client sent and return
 * its fields, and two produce encrypted server output. Each of these branches on the method's
 * kind, because stream ciphers, AEAD and the 2022 formats differ in key derivation and framing. On
 * TCP the AEAD kinds go through an opener or sealer that carries one running nonce, so pieces must
 * be handled in wire order. Datagrams stand alone and keep no nonce between calls. The salts
 * written here are constants, which makes the output repeatable.
 */
#include "proxy/protocols/shadowsocks/ss_test_peer.hpp"

#include <cstring>

#include "proxy/codec/address_codec.hpp"
#include "proxy/protocols/shadowsocks/tcp_codec.hpp"

namespace korvane::test::ss {

namespace {

using namespace proxy::ss;

// Stream methods do not come through here, since Rc4Md5 takes the key and the salt itself.
std::vector<uint8_t> peer_subkey(const ServerConfig& cfg, std::span<const uint8_t> salt) {
    return cfg.method->kind == MethodKind::Aead2022 ? session_subkey_2022(cfg.key, salt) : hkdf_sha1_subkey(cfg.key, salt);
}

struct PeerOpener {
    AeadCipher cipher;
    std::array<uint8_t, kNonceLen> nonce{};
    // Opens `len` plaintext bytes plus their tag at `at`. The nonce and `at` move only once the
    // tag has verified, so successive calls walk the stream: a 2-byte length at offset 16 leaves
    // `at` at 18 + kTagLen.
    Result<std::vector<uint8_t>> open(std::span<const uint8_t> wire, size_t& at, size_t len) {
        if (wire.size() < at + len + kTagLen) return Error("short");
        std::vector<uint8_t> out(len);
        if (!cipher.open(nonce, wire.subspan(at, len + kTagLen), out.data())) return Error("tag");
        increment_nonce(nonce);
        at += len + kTagLen;
        return out;
    }
};

struct PeerSealer {
    AeadCipher cipher;
    std::array<uint8_t, kNonceLen> nonce{};
    // Appends ciphertext and tag behind whatever `out` already holds. The write pointer is taken
    // after the resize, which may move the storage. An empty `plain` still adds a tag and uses up
    // a nonce.
    void seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
        size_t at = out.size();
        out.resize(at + plain.size() + kTagLen);
        cipher.seal(nonce, plain, out.data() + at);
        increment_nonce(nonce);
    }
};

Result<std::pair<proxy::TargetAddr, size_t>> peer_addr(std::span<const uint8_t> b) {
    return proxy::codec::decode_addr(proxy::codec::AddrForm::Socks, b);
}

}  // namespace

// `method` must be a name find_method knows, as the result is dereferenced at once. The key bytes
// run 1, 8, 15 and so on, so both sides of a test derive the same keys.
ServerConfig test_config(std::string_view method) {
    const Method* m = find_method(method);
    std::vector<uint8_t> key(m->key_len);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    return ServerConfig{"127.0.0.1", 8388, m, key};
}

Result<ParsedRequest> read_request(const ServerConfig& cfg, std::span<const uint8_t> wire) {
    const Method& m = *cfg.method;
    ParsedRequest r;
    if (wire.size() < m.salt_len) return Error("short");
    r.salt.assign(wire.begin(), wire.begin() + m.salt_len);
    size_t at = m.salt_len;
    if (m.kind == MethodKind::Stream) {
        std::vector<uint8_t> plain(wire.begin() + at, wire.end());
        KV_TRY_ASSIGN(Rc4Md5 rc4, Rc4Md5::make(cfg.key, r.salt));
        // Decrypts in place. There is no framing behind the salt, so the whole rest of the stream
        // is one piece and first_chunk equals the full payload size.
        rc4.apply(plain, plain.data());
        KV_TRY_ASSIGN(auto addr, peer_addr(plain));
        r.target = addr.first;
        r.payload.assign(plain.begin() + addr.second, plain.end());
        r.first_chunk = r.payload.size();
        return r;
    }
    PeerOpener o{AeadCipher(m.primitive, peer_subkey(cfg, r.salt))};
    std::vector<uint8_t> first;
    if (m.kind == MethodKind::Aead2022) {
        // The fixed header is 11 bytes: type 0 for a request, an 8-byte timestamp, and the 2-byte
        // length of the variable header that follows.
        KV_TRY_ASSIGN(auto fixed, o.open(wire, at, 11));
        if (fixed[0] != 0) return Error("type");
        r.timestamp = get_be(&fixed[1], 8);
        KV_TRY_ASSIGN(first, o.open(wire, at, get_be(&fixed[9], 2)));
        KV_TRY_ASSIGN(auto addr, peer_addr(first));
        r.target = addr.first;
        r.padding = get_be(&first[addr.second], 2);
        // Drops address, padding length and padding, leaving the initial payload. A 5-byte address
        // with 3 bytes of padding removes 5 + 2 + 3 = 10 bytes.
        first.erase(first.begin(), first.begin() + addr.second + 2 + r.padding);
    } else {
        // Here the address has no header of its own: it opens the plaintext of the first ordinary
        // chunk, and payload may follow it in the same chunk.
        KV_TRY_ASSIGN(auto len, o.open(wire, at, 2));
        KV_TRY_ASSIGN(first, o.open(wire, at, get_be(len.data(), 2)));
        KV_TRY_ASSIGN(auto addr, peer_addr(first));
        r.target = addr.first;
        first.erase(first.begin(), first.begin() + addr.second);
    }
    r.first_chunk = first.size();
    r.payload = first;
    // Each further chunk is two sealed pieces, length then data, and so advances the nonce twice.
    // A stream that stops inside a chunk ends in "short".
    while (at < wire.size()) {
        KV_TRY_ASSIGN(auto len, o.open(wire, at, 2));
        KV_TRY_ASSIGN(auto chunk, o.open(wire, at, get_be(len.data(), 2)));
        r.payload.insert(r.payload.end(), chunk.begin(), chunk.end());
    }
    return r;
}

// `chunk` must be at least 1, or the loop below would not advance, and at most 65535 to fit the
// 2-byte length. `request_salt` matters only to the 2022 methods, which echo it to tie the
// response to its request.
std::vector<uint8_t> make_response(const ServerConfig& cfg, std::span<const uint8_t> request_salt,
                                   std::span<const uint8_t> payload, size_t chunk, uint64_t timestamp) {
    const Method& m = *cfg.method;
    std::vector<uint8_t> salt(m.salt_len, 0x5a);
    std::vector<uint8_t> out = salt;
    if (m.kind == MethodKind::Stream) {
        Rc4Md5 rc4 = std::move(Rc4Md5::make(cfg.key, salt)).value();
        size_t at = out.size();
        out.insert(out.end(), payload.begin(), payload.end());
        rc4.apply({out.data() + at, payload.size()}, out.data() + at);
        return out;
    }
    PeerSealer s{AeadCipher(m.primitive, peer_subkey(cfg, salt))};
    size_t off = 0;
    if (m.kind == MethodKind::Aead2022) {
        size_t n = std::min(chunk, payload.size());
        std::vector<uint8_t> fixed{1};
        put_be(fixed, timestamp, 8);
        fixed.insert(fixed.end(), request_salt.begin(), request_salt.end());
        put_be(fixed, n, 2);
        s.seal(fixed, out);
        // The first data piece has no length piece before it, because the fixed header already
        // gave `n`. With an empty payload this still seals a zero-length piece.
        s.seal(payload.first(n), out);
        off = n;
    }
    while (off < payload.size()) {
        size_t n = std::min(chunk, payload.size() - off);
        std::vector<uint8_t> len;
        put_be(len, n, 2);
        s.seal(len, out);
        s.seal(payload.subspan(off, n), out);
        off += n;
    }
    return out;
}

Result<ParsedDatagram> read_datagram(const ServerConfig& cfg, std::span<const uint8_t> d) {
    const Method& m = *cfg.method;
    ParsedDatagram r;
    std::vector<uint8_t> body;
    if (m.kind == MethodKind::Stream) {
        body.assign(d.begin() + m.salt_len, d.end());
        KV_TRY_ASSIGN(Rc4Md5 rc4, Rc4Md5::make(cfg.key, d.first(m.salt_len)));
        rc4.apply(body, body.data());
    } else if (m.kind == MethodKind::Aead) {
        body.resize(d.size() - m.salt_len - kTagLen);
        // A zero nonce serves for every datagram because each carries its own salt, and with it a
        // separate subkey.
        std::array<uint8_t, kNonceLen> zero{};
        if (!AeadCipher(m.primitive, hkdf_sha1_subkey(cfg.key, d.first(m.salt_len)))
                 .open(zero, d.subspan(m.salt_len), body.data()))
            return Error("tag");
    } else {
        std::vector<uint8_t> plain;
        // This variant seals everything behind the nonce with the configured key itself, so the
        // session and packet ids come out of the plaintext and no subkey is derived.
        if (m.primitive == Primitive::ChaCha20Poly1305) {
            plain.resize(d.size() - kXNonceLen - kTagLen);
            if (!xchacha_open(std::span<const uint8_t, 32>(cfg.key.data(), 32),
                              std::span<const uint8_t, kXNonceLen>(d.data(), kXNonceLen), d.subspan(kXNonceLen),
                              plain.data()))
                return Error("tag");
        } else {
            // The first 16 bytes are one AES block under the configured key, holding session id
            // and packet id. They must be decrypted first: the session id yields the subkey, and
            // bytes 4 to 15 are the nonce for the rest.
            std::array<uint8_t, 16> header;
            aes_block(cfg.key, false, std::span<const uint8_t, 16>(d.data(), 16), header);
            plain.assign(header.begin(), header.end());
            plain.resize(d.size() - kTagLen);
            if (!AeadCipher(m.primitive, session_subkey_2022(cfg.key, std::span(header).first(8)))
                     .open(std::span<const uint8_t, kNonceLen>(header.data() + 4, kNonceLen), d.subspan(16),
                           plain.data() + 16))
                return Error("tag");
        }
        r.session_id = get_be(plain.data(), 8);
        r.packet_id = get_be(plain.data() + 8, 8);
        if (plain[16] != 0) return Error("type");
        // Both variants leave the same layout in `plain`: ids in 0 to 15, type at 16, timestamp in
        // 17 to 24, padding length in 25 and 26. The address therefore starts at 27 + padding.
        size_t padding = get_be(plain.data() + 25, 2);
        body.assign(plain.begin() + 27 + padding, plain.end());
    }
    KV_TRY_ASSIGN(auto addr, peer_addr(body));
    r.target = addr.first;
    r.payload.assign(body.begin() + addr.second, body.end());
    return r;
}

std::vector<uint8_t> make_datagram(const ServerConfig& cfg, uint64_t client_session_id, const proxy::TargetAddr& source,
                                   std::span<const uint8_t> payload, uint64_t timestamp, uint64_t packet_id,
                                   uint64_t server_session_id) {
    const Method& m = *cfg.method;
    std::vector<uint8_t> body;
    if (m.kind == MethodKind::Aead2022) {
        body.push_back(1);
        put_be(body, timestamp, 8);
        put_be(body, client_session_id, 8);
        // Three bytes of padding, so that a reader has to skip them to find the address.
        put_be(body, 3, 2);
        body.insert(body.end(), {7, 7, 7});
    }
    proxy::codec::encode_addr(proxy::codec::AddrForm::Socks, source, body);
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> out;
    if (m.kind == MethodKind::Stream) {
        out.assign(m.salt_len, 0x33);
        Rc4Md5 rc4 = std::move(Rc4Md5::make(cfg.key, out)).value();
        size_t at = out.size();
        out.insert(out.end(), body.begin(), body.end());
        rc4.apply({out.data() + at, body.size()}, out.data() + at);
    } else if (m.kind == MethodKind::Aead) {
        out.assign(m.salt_len, 0x44);
        out.resize(m.salt_len + body.size() + kTagLen);
        std::array<uint8_t, kNonceLen> zero{};
        AeadCipher(m.primitive, hkdf_sha1_subkey(cfg.key, std::span(out).first(m.salt_len)))
            .seal(zero, body, out.data() + m.salt_len);
    } else {
        std::vector<uint8_t> header;
        put_be(header, server_session_id, 8);
        put_be(header, packet_id, 8);
        if (m.primitive == Primitive::ChaCha20Poly1305) {
            std::array<uint8_t, kXNonceLen> nonce{};
            nonce[0] = 9;
            std::vector<uint8_t> plain = header;
            plain.insert(plain.end(), body.begin(), body.end());
            out.assign(nonce.begin(), nonce.end());
            out.resize(kXNonceLen + plain.size() + kTagLen);
            xchacha_seal(std::span<const uint8_t, 32>(cfg.key.data(), 32), nonce, plain, out.data() + kXNonceLen);
        } else {
            out.resize(16 + body.size() + kTagLen);
            aes_block(cfg.key, true, std::span<const uint8_t, 16>(header.data(), 16), std::span<uint8_t, 16>(out.data(), 16));
            // `header` is still plaintext here, as the encrypted block went to `out`. Key and
            // nonce come from that plaintext, just as read_datagram recovers them.
            AeadCipher(m.primitive, session_subkey_2022(cfg.key, std::span(header).first(8)))
                .seal(std::span<const uint8_t, kNonceLen>(header.data() + 4, kNonceLen), body, out.data() + 16);
        }
    }
    return out;
}

}  // namespace korvane::test::ss
