/*
 * Builds and reads the byte layouts of the protocol without doing any I/O. Multi-byte integers are
 * big-endian throughout, written and read by the small helpers for 16 and 64 bits. Encoders return
 * a buffer ready to send; the decoders here work on bytes the caller has already received in full,
 * so they never wait for more.
 */
#include "proxy/protocols/shadowquic/shadowquic_codec.hpp"

#include <bit>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <openssl/evp.h>

#include "proxy/codec/address_codec.hpp"
#include "utils/openssl_ptr.hpp"

namespace korvane::proxy::codec {

namespace asio = boost::asio;

namespace {

// Fills from the last byte back, taking the low 8 bits each time: 0x0102 gives six zero bytes,
// then 01 02. The caller provides 8 writable bytes.
void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// The three updates hash the same bytes as one joined "user:password" would, without building that
// string. The digest fills the first 32 bytes of out, and the zero initialization supplies the
// other 32.
Result<ShadowQuicCredential> shadowquic_auth_hash(std::string_view username, std::string_view password) {
    ShadowQuicCredential out{};
    OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), username.data(), username.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), ":", 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) != 1)
        return Error("SHA-256 of the credential failed");
    return out;
}

std::vector<uint8_t> encode_auth_message(const ShadowQuicCredential& credential) {
    std::vector<uint8_t> out;
    out.reserve(1 + credential.size());
    out.push_back(static_cast<uint8_t>(ShadowQuicCommand::Authenticate));
    out.insert(out.end(), credential.begin(), credential.end());
    return out;
}

std::vector<uint8_t> encode_connect_request(const TargetAddr& target) {
    std::vector<uint8_t> out{static_cast<uint8_t>(ShadowQuicCommand::Connect)};
    encode_addr(AddrForm::Socks, target, out);
    return out;
}

std::vector<uint8_t> encode_udp_open(UdpMode mode) {
    auto cmd = mode == UdpMode::OverDatagram ? ShadowQuicCommand::UdpOverDatagram : ShadowQuicCommand::UdpOverStream;
    std::vector<uint8_t> out{static_cast<uint8_t>(cmd)};
    encode_addr(AddrForm::Socks, TargetAddr(), out);
    return out;
}

// Whole seconds and the remainder are converted apart and then added, so 1.5 s becomes 1 +
// 500000000 / 1e9 and gives 1500.0. Another order of operations could round differently in the
// last bits, which are sent as they are.
double rtt_millis(std::chrono::nanoseconds rtt) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
    auto nanos = rtt - secs;
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

std::array<uint8_t, kStatsReplySize> encode_stats_reply(const QuicPathFigures& f) {
    std::array<uint8_t, kStatsReplySize> out{};
    out[0] = 0;
    // The length leaves out the tag and itself: 8 + 8 + 8 + 2 = 26, and with those 5 bytes the
    // reply is 31.
    out[1] = 0, out[2] = 0, out[3] = 0, out[4] = 26;
    put_u64(&out[5], f.lost_packets);
    put_u64(&out[13], f.sent_packets);
    // The bits of the double travel as an integer, so no precision is lost and the byte order is
    // fixed.
    put_u64(&out[21], std::bit_cast<uint64_t>(rtt_millis(f.rtt)));
    // High byte first: an mtu of 1400 is 0x0578 and goes out as 05 78.
    out[29] = static_cast<uint8_t>(f.mtu >> 8);
    out[30] = static_cast<uint8_t>(f.mtu);
    return out;
}

ServerStats decode_stats_body(std::span<const uint8_t, kStatsReplySize - 1> body) {
    // The body starts after the tag, so skipping the 4 length bytes lands on what is offset 5 of
    // the whole reply.
    const uint8_t* p = body.data() + 4;
    ServerStats s;
    s.lost_packets = get_u64(p);
    s.sent_packets = get_u64(p + 8);
    s.rtt_ms = std::bit_cast<double>(get_u64(p + 16));
    s.mtu = get_u16(p + 24);
    return s;
}

std::vector<uint8_t> encode_registration(const TargetAddr& addr, uint16_t context_id) {
    std::vector<uint8_t> out;
    encode_addr(AddrForm::Socks, addr, out);
    put_u16(out, context_id);
    return out;
}

std::vector<uint8_t> encode_datagram(uint16_t context_id, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(2 + payload.size());
    put_u16(out, context_id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<uint16_t> datagram_context_id(std::span<const uint8_t> datagram) {
    // A datagram with an id but an empty payload also counts as none, although encode_datagram can
    // produce one.
    if (datagram.size() <= 2) return std::nullopt;
    return get_u16(datagram.data());
}

Result<std::vector<uint8_t>> encode_stream_record(std::span<const uint8_t> payload) {
    if (payload.size() > kMaxStreamRecord)
        return Error(fmt::format("UDP payload of {} bytes exceeds the stream record limit of {} bytes",
                                 payload.size(), kMaxStreamRecord));
    std::vector<uint8_t> out;
    out.reserve(2 + payload.size());
    // The check above makes this cast lossless: 300 bytes are announced as 01 2C, and 65535 still
    // fits as FF FF.
    put_u16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace korvane::proxy::codec
