/*
 * Builds and opens single Shadowsocks datagrams, each complete in itself: nothing is remembered
 * between calls, so session ids, packet ids and the time come from the caller. The stream and AEAD
 * methods put a random salt in front of the ciphered address and payload. The 2022 methods add a
 * header with session and packet id and a body that starts with type and time, and they protect
 * these differently for ChaCha20 and for the other ciphers. Decoding mirrors each layout in place
 * and returns offsets into the caller's buffer.
 */
#include "proxy/protocols/shadowsocks/udp_codec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "proxy/codec/address_codec.hpp"
#include "proxy/protocols/shadowsocks/tcp_codec.hpp"

namespace korvane::proxy::ss {

namespace {

constexpr uint8_t kClientPacket = 0;
constexpr uint8_t kServerPacket = 1;
constexpr size_t kSeparateHeader = 16;

std::array<uint8_t, 8> be8(uint64_t v) {
    std::array<uint8_t, 8> b;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
}

Error too_short() { return Error("shadowsocks: datagram too short"); }
Error not_authentic() { return Error("shadowsocks: datagram authentication failed"); }

// The address and payload at `from` of an opened datagram.
Result<UdpReply> addressed(std::span<const uint8_t> datagram, size_t from, size_t end) {
    // Offsets count from the start of the whole datagram: with `from` 32, `end` 100 and a 7-byte
    // address, the payload starts at 39 and is 61 bytes long.
    KV_TRY_ASSIGN(auto decoded, codec::decode_addr(codec::AddrForm::Socks, datagram.subspan(from, end - from)));
    return UdpReply{std::move(decoded.first), from + decoded.second, end - from - decoded.second};
}

// The 2022 reply body: type, time, our session, padding, then address and payload; `ids` is the
// opened separate header (server session id, packet id).
Result<UdpReply> reply_body_2022(std::span<const uint8_t> datagram, const uint8_t* ids, size_t from, size_t end,
                                 uint64_t client_session_id, uint64_t now) {
    // Type, time, session id and padding length make 19 bytes. Callers must pass `end` no smaller
    // than `from`, or this unsigned difference wraps; their own length checks see to that.
    if (end - from < 1 + 8 + 8 + 2) return too_short();
    const uint8_t* p = datagram.data() + from;
    if (p[0] != kServerPacket) return Error(fmt::format("shadowsocks 2022: datagram of type {}", p[0]));
    uint64_t ts = get_be(p + 1, 8);
    uint64_t diff = ts > now ? ts - now : now - ts;
    if (diff > kMaxClockSkewSecs) return Error(fmt::format("shadowsocks 2022: datagram timestamp {}s away", diff));
    if (get_be(p + 9, 8) != client_session_id) return Error("shadowsocks 2022: datagram of another session");
    size_t padding = get_be(p + 17, 2);
    // The padding length comes from the datagram and can be up to 65535, so the new position is
    // checked before anything is read there.
    size_t at = from + 19 + padding;
    if (at > end) return too_short();
    KV_TRY_ASSIGN(UdpReply reply, addressed(datagram, at, end));
    reply.server_session_id = get_be(ids, 8);
    reply.packet_id = get_be(ids + 8, 8);
    return reply;
}

}  // namespace

void encode_udp_request(const ServerConfig& cfg, const TargetAddr& target, const UdpControl& control,
                        std::span<const uint8_t> payload, uint64_t now_unix, std::vector<uint8_t>& out) {
    const Method& m = *cfg.method;
    std::vector<uint8_t> body;
    if (m.kind == MethodKind::Aead2022) {
        body.push_back(kClientPacket);
        put_be(body, now_unix, 8);
        put_be(body, 0, 2);  // no padding
    }
    codec::encode_addr(codec::AddrForm::Socks, target, body);
    body.insert(body.end(), payload.begin(), payload.end());

    // `out` may already hold bytes, so all positions below are relative to this one.
    size_t at = out.size();
    switch (m.kind) {
        case MethodKind::Stream: {
            std::vector<uint8_t> iv(m.salt_len);
            random_bytes(iv);
            out.insert(out.end(), iv.begin(), iv.end());
            out.resize(at + iv.size() + body.size());
            std::move(Rc4Md5::make(cfg.key, iv)).value().apply(body, out.data() + at + iv.size());
            return;
        }
        case MethodKind::Aead: {
            std::vector<uint8_t> salt(m.salt_len);
            random_bytes(salt);
            out.insert(out.end(), salt.begin(), salt.end());
            out.resize(at + salt.size() + body.size() + kTagLen);
            // A constant nonce works because the random salt gives each datagram its own subkey,
            // which seals just this one message.
            std::array<uint8_t, kNonceLen> zero{};
            AeadCipher(m.primitive, hkdf_sha1_subkey(cfg.key, salt)).seal(zero, body, out.data() + at + salt.size());
            return;
        }
        // The 2022 methods go on below the switch, where both variants share the 16-byte header.
        case MethodKind::Aead2022: break;
    }
    std::array<uint8_t, kSeparateHeader> header;
    auto sid = be8(control.client_session_id);
    auto pid = be8(control.packet_id);
    std::copy(sid.begin(), sid.end(), header.begin());
    std::copy(pid.begin(), pid.end(), header.begin() + 8);
    // This variant uses the configured key directly, with no session subkey. A random extended
    // nonce goes first in the clear, and the ids are sealed together with the body.
    if (m.primitive == Primitive::ChaCha20Poly1305) {
        std::array<uint8_t, kXNonceLen> nonce;
        random_bytes(nonce);
        std::vector<uint8_t> plain(header.begin(), header.end());
        plain.insert(plain.end(), body.begin(), body.end());
        out.insert(out.end(), nonce.begin(), nonce.end());
        out.resize(at + nonce.size() + plain.size() + kTagLen);
        // The fixed-size span takes 32 bytes from the key, so the configured key must be at least
        // that long.
        xchacha_seal(std::span<const uint8_t, 32>(cfg.key.data(), 32), nonce, plain, out.data() + at + nonce.size());
        return;
    }
    out.resize(at + kSeparateHeader + body.size() + kTagLen);
    // The ids go out encrypted as a single block under the configured key, outside the sealed
    // part.
    aes_block(cfg.key, true, header, std::span<uint8_t, 16>(out.data() + at, 16));
    // The subkey depends on the session id alone and so stays the same for a whole session. The
    // nonce is the plain header from byte 4 on: the low half of the session id, then the packet
    // id. A caller must therefore never repeat a packet id within a session.
    AeadCipher(m.primitive, session_subkey_2022(cfg.key, sid))
        .seal(std::span<const uint8_t, kNonceLen>(header.data() + 4, kNonceLen), body,
              out.data() + at + kSeparateHeader);
}

Result<UdpReply> decode_udp_reply(const ServerConfig& cfg, std::span<uint8_t> datagram, uint64_t client_session_id,
                                  uint64_t now_unix) {
    const Method& m = *cfg.method;
    uint8_t* d = datagram.data();
    size_t n = datagram.size();
    switch (m.kind) {
        case MethodKind::Stream: {
            // There is no tag in this method, so the payload runs to the very end of the datagram.
            if (n < m.salt_len) return too_short();
            KV_TRY_ASSIGN(Rc4Md5 rc4, Rc4Md5::make(cfg.key, datagram.first(m.salt_len)));
            rc4.apply(datagram.subspan(m.salt_len), d + m.salt_len);
            return addressed(datagram, m.salt_len, n);
        }
        case MethodKind::Aead: {
            // Besides guarding the reads, this keeps `n - kTagLen` from falling below the start of
            // the address.
            if (n < m.salt_len + kTagLen) return too_short();
            std::array<uint8_t, kNonceLen> zero{};
            AeadCipher c(m.primitive, hkdf_sha1_subkey(cfg.key, datagram.first(m.salt_len)));
            if (!c.open(zero, datagram.subspan(m.salt_len), d + m.salt_len)) return not_authentic();
            return addressed(datagram, m.salt_len, n - kTagLen);
        }
        case MethodKind::Aead2022: break;
    }
    if (m.primitive == Primitive::ChaCha20Poly1305) {
        if (n < kXNonceLen + kSeparateHeader + kTagLen) return too_short();
        std::span<const uint8_t, kXNonceLen> nonce(d, kXNonceLen);
        std::array<uint8_t, kXNonceLen> nonce_copy;
        std::copy(nonce.begin(), nonce.end(), nonce_copy.begin());
        if (!xchacha_open(std::span<const uint8_t, 32>(cfg.key.data(), 32), nonce_copy, datagram.subspan(kXNonceLen),
                          d + kXNonceLen))
            return not_authentic();
        // The ids were opened in place, so they are read from the datagram itself, right behind
        // the nonce.
        return reply_body_2022(datagram, d + kXNonceLen, kXNonceLen + kSeparateHeader, n - kTagLen, client_session_id,
                               now_unix);
    }
    if (n < kSeparateHeader + kTagLen) return too_short();
    std::array<uint8_t, kSeparateHeader> header;
    // The header must be decrypted first, since the subkey and the nonce for the rest both come
    // from it. The result goes to a separate array, and the ids are later read from there.
    aes_block(cfg.key, false, std::span<const uint8_t, 16>(d, 16), header);
    AeadCipher c(m.primitive, session_subkey_2022(cfg.key, std::span(header).first(8)));
    if (!c.open(std::span<const uint8_t, kNonceLen>(header.data() + 4, kNonceLen), datagram.subspan(kSeparateHeader),
                d + kSeparateHeader))
        return not_authentic();
    return reply_body_2022(datagram, header.data(), kSeparateHeader, n - kTagLen, client_session_id, now_unix);
}

}  // namespace korvane::proxy::ss
