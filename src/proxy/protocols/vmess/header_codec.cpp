/*
 * Turns a user, one random draw and a time into the bytes that open a VMess connection, and checks
 * what the server answers. encode_vmess_request makes the session keys from the draw, writes them
 * into the plain header, then seals or encrypts that header. The same SessionMaterial must be kept
 * for the answer, since the response keys and the byte to be echoed come from it. With AEAD,
 * open_response_length has to run first, as its result tells how many bytes check_aead_response
 * needs.
 */
#include "proxy/protocols/vmess/header_codec.hpp"

#include <cstring>

namespace korvane::proxy::vmess {

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kOptionChunked = 0x01;
constexpr uint8_t kCommandTcp = 1;
constexpr uint8_t kCommandUdp = 2;

// High byte first: port 443 goes out as 0x01 0xBB.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
std::array<uint8_t, 8> be64(uint64_t v) {
    std::array<uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
}

template <size_t N>
std::array<uint8_t, N> first(const Bytes32& b) {
    std::array<uint8_t, N> out{};
    std::memcpy(out.data(), b.data(), N);
    return out;
}

Error invalid_data(std::string message) { return Error(std::move(message)); }

// Opens a field sealed with AES-128-GCM under keys derived from `key` and `iv`, no additional data.
bool open_response_field(const Bytes16& key, const Bytes16& iv, std::string_view key_label,
                         std::string_view iv_label, std::span<uint8_t> sealed) {
    // Without this the subtraction below would wrap; exactly 16 bytes open to an empty body.
    if (sealed.size() < kTagLen) return false;
    auto k = first<16>(vmess_kdf(key, {as_bytes(key_label)}));
    auto n = first<kNonceLen>(vmess_kdf(iv, {as_bytes(iv_label)}));
    Aead aead(AeadKind::Aes128Gcm, k);
    size_t body = sealed.size() - kTagLen;
    return aead.open(n, {}, sealed.first(body), std::span<const uint8_t, kTagLen>(sealed.data() + body, kTagLen));
}

}  // namespace

SessionMaterial SessionMaterial::from_random(std::span<const uint8_t, 33> random, bool is_aead) {
    SessionMaterial s;
    std::memcpy(s.request_iv.data(), random.data(), 16);
    std::memcpy(s.request_key.data(), random.data() + 16, 16);
    s.response_auth = random[32];
    // The choice must match the header form that is sent, or the two ends derive different
    // response keys.
    if (is_aead) {
        s.response_key = first<16>(sha256(s.request_key));
        s.response_iv = first<16>(sha256(s.request_iv));
    } else {
        s.response_key = md5({s.request_key});
        s.response_iv = md5({s.request_iv});
    }
    return s;
}

void write_vmess_address(const TargetAddr& target, std::vector<uint8_t>& out) {
    // The port stands before the address type here, unlike in SOCKS5.
    put_u16(out, target.port());
    if (const auto* d = target.as_domain()) {
        out.push_back(2);
        out.push_back(static_cast<uint8_t>(d->host.size()));
        out.insert(out.end(), d->host.begin(), d->host.end());
        return;
    }
    const auto& ip = target.as_socket()->ip;
    if (ip.is_v4()) {
        out.push_back(1);
        auto b = ip.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        out.push_back(3);
        auto b = ip.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
}

std::vector<uint8_t> build_request_header(const SessionMaterial& s, VmessSecurity security, bool is_udp,
                                          const TargetAddr& target, std::span<const uint8_t> padding) {
    std::vector<uint8_t> h;
    // 41 is the fixed part: version 1, IV 16, key 16, one each for response byte, option,
    // security, zero and command, port 2, address type 1. The rest is the domain with its length
    // byte, the longest padding and the checksum.
    h.reserve(41 + 1 + kMaxDomainLen + 15 + 4);
    h.push_back(kVersion);
    h.insert(h.end(), s.request_iv.begin(), s.request_iv.end());
    h.insert(h.end(), s.request_key.begin(), s.request_key.end());
    h.push_back(s.response_auth);
    h.push_back(kOptionChunked);
    // Five bytes of padding put 0x50 here, with the security value in the low half.
    // encode_vmess_request masks the length to 15 at most, so the count announced and the bytes
    // written below agree.
    h.push_back(static_cast<uint8_t>((padding.size() & 0x0F) << 4 | static_cast<uint8_t>(security)));
    h.push_back(0);
    h.push_back(is_udp ? kCommandUdp : kCommandTcp);
    write_vmess_address(target, h);
    h.insert(h.end(), padding.begin(), padding.begin() + std::min<size_t>(padding.size(), 15));
    // The hash is taken before put_u32 appends, so it covers the header up to and including the
    // padding, not itself.
    put_u32(h, fnv1a32(h));
    return h;
}

std::vector<uint8_t> seal_vmess_header(const Bytes16& cmd_key, std::span<const uint8_t> header, uint64_t time,
                                       std::span<const uint8_t, 4> auth_random, std::span<const uint8_t, 8> nonce) {
    Bytes16 plain{};
    auto t = be64(time);
    std::memcpy(plain.data(), t.data(), 8);
    std::memcpy(plain.data() + 8, auth_random.data(), 4);
    // The checksum covers the time and the random bytes and fills the block to 16; after
    // decrypting, it lets the server tell whether the key was the right one.
    uint32_t crc = crc32(ByteView(plain.data(), 12));
    for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    Bytes16 auth_id =
        aes128_encrypt_block(first<16>(vmess_kdf(cmd_key, {as_bytes("AES Auth ID Encryption")})), plain);

    std::vector<uint8_t> out;
    out.reserve(16 + kSealedLengthLen + 8 + header.size() + kTagLen);
    // GCC 12 at -O3 takes the reallocating path of a range insert into a vector as reachable
    // with a buffer of no bytes, and warns of a copy past it (-Wstringop-overflow): false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    out.insert(out.end(), auth_id.begin(), auth_id.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    // Deriving from the AuthID and the nonce makes the keys change with the request; the AuthID as
    // additional data also ties both sealed parts to it.
    auto seal_part = [&](std::string_view key_label, std::string_view nonce_label, ByteView plain_part) {
        auto k = first<16>(vmess_kdf(cmd_key, {as_bytes(key_label), auth_id, nonce}));
        auto n = first<kNonceLen>(vmess_kdf(cmd_key, {as_bytes(nonce_label), auth_id, nonce}));
        size_t at = out.size();
        out.insert(out.end(), plain_part.begin(), plain_part.end());
        // Room for the tag is made before a pointer into `out` is taken, since growing may move
        // the buffer.
        out.resize(out.size() + kTagLen);
        Aead aead(AeadKind::Aes128Gcm, k);
        aead.seal(n, auth_id, std::span<uint8_t>(out.data() + at, plain_part.size()),
                  std::span<uint8_t, kTagLen>(out.data() + at + plain_part.size(), kTagLen));
    };
    // The length announced is that of the plain header: 60 bytes are sent as 0x00 0x3C, while 76
    // follow the nonce, tag included.
    std::array<uint8_t, 2> len{static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
    seal_part("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", len);
    // Stays in the clear: the keys of both parts, the one before it included, are derived with it.
    out.insert(out.end(), nonce.begin(), nonce.end());
    seal_part("VMess Header AEAD Key", "VMess Header AEAD Nonce", header);
    return out;
}

std::vector<uint8_t> legacy_request(const VmessId& id, std::span<const uint8_t> header, uint64_t time) {
    auto t = be64(time);
    // The HMAC and the IV must come from the same `time`: the server finds the time through the
    // HMAC, which stays unencrypted, and needs it to rebuild the IV.
    Bytes16 auth = hmac_md5(id.id, t);
    Bytes16 iv = md5({t, t, t, t});
    // Sized once: a range insert after the 16 bytes took GCC 12 at -O3 down the same false path.
    std::vector<uint8_t> out(auth.size() + header.size());
    std::memcpy(out.data(), auth.data(), auth.size());
    if (!header.empty()) std::memcpy(out.data() + auth.size(), header.data(), header.size());
    aes128_cfb(id.cmd_key, iv, std::span<uint8_t>(out.data() + auth.size(), header.size()), true);
    return out;
}

Result<uint16_t> open_response_length(const SessionMaterial& s, std::span<uint8_t, kSealedLengthLen> sealed) {
    if (!open_response_field(s.response_key, s.response_iv, "AEAD Resp Header Len Key", "AEAD Resp Header Len IV",
                             sealed))
        return invalid_data("failed to open the response header length");
    // The opened length leaves out the tag: 0x00 0x04 gives 4, and VmessStream then gathers 20
    // bytes for the header.
    return static_cast<uint16_t>(sealed[0] << 8 | sealed[1]);
}

Result<void> check_aead_response(const SessionMaterial& s, std::span<uint8_t> sealed) {
    if (!open_response_field(s.response_key, s.response_iv, "AEAD Resp Header Key", "AEAD Resp Header IV", sealed))
        return invalid_data("failed to open the response header");
    // Cannot wrap, as a successful open means at least 16 bytes.
    size_t n = sealed.size() - kTagLen;
    if (n < 4) return invalid_data("invalid response - header too short");
    if (sealed[0] != s.response_auth) return invalid_data("invalid response - version mismatch");
    if (sealed[2] != 0) return invalid_data("invalid response - dynamic port not supported");
    return {};
}

Result<void> check_legacy_response(const SessionMaterial& s, std::span<uint8_t, kLegacyResponseLen> bytes) {
    // CFB has no tag and reports no mismatch, so the echoed byte below is what tells a right
    // answer from a wrong one.
    aes128_cfb(s.response_key, s.response_iv, bytes, false);
    if (bytes[0] != s.response_auth) return invalid_data("invalid response - non aead invalid resp_v");
    if (bytes[2] != 0) return invalid_data("invalid response - dynamic port not supported");
    return {};
}

}  // namespace korvane::proxy::vmess

namespace korvane::proxy::vmess {

RequestDraw RequestDraw::random() {
    RequestDraw d;
    // 69 bytes from one call, cut up in order by `at`; the 15 padding bytes are drawn whatever
    // padding_len turns out to be.
    std::array<uint8_t, 8 + 33 + 1 + 15 + 4 + 8> r{};
    random_bytes(r);
    size_t at = 0;
    for (int i = 0; i < 8; ++i) d.id_pick = d.id_pick << 8 | r[at++];
    std::memcpy(d.session.data(), r.data() + at, d.session.size());
    at += d.session.size();
    d.padding_len = r[at++] & 0x0F;
    std::memcpy(d.padding.data(), r.data() + at, d.padding.size());
    at += d.padding.size();
    std::memcpy(d.auth_random.data(), r.data() + at, d.auth_random.size());
    at += d.auth_random.size();
    std::memcpy(d.nonce.data(), r.data() + at, d.nonce.size());
    return d;
}

VmessRequest encode_vmess_request(const VmessUser& user, const RequestDraw& draw, uint64_t time) {
    // `ids` must be neither null nor empty, as the modulo needs a size above zero. An id_pick of 7
    // among three ids takes index 1.
    const VmessId& id = (*user.ids)[draw.id_pick % user.ids->size()];
    VmessRequest req;
    req.session = SessionMaterial::from_random(draw.session, user.is_aead);
    auto header = build_request_header(req.session, user.security, user.is_udp, user.target,
                                       std::span<const uint8_t>(draw.padding.data(), draw.padding_len & 0x0F));
    req.bytes = user.is_aead ? seal_vmess_header(id.cmd_key, header, time, draw.auth_random, draw.nonce)
                             : legacy_request(id, header, time);
    return req;
}

}  // namespace korvane::proxy::vmess
