#pragma once
// The ShadowQUIC wire forms: the credential and authentication message, the command byte that
// opens every bidirectional stream, the Connect request, the UDP association opening, the
// statistics extension and its replies, the context-id registration, and the two UDP packet
// forms (QUIC datagram, unidirectional-stream record). Pure code: the server's three readers,
// which take a request off a stream as it comes, are shadowquic_read.hpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::codec {

enum class ShadowQuicCommand : uint8_t {
    Connect = 0x01,
    UdpOverDatagram = 0x03,
    UdpOverStream = 0x04,
    Authenticate = 0x05,
    Extension = 0xFF,
};

enum class UdpMode : uint8_t { OverDatagram, OverStream };

using ShadowQuicCredential = std::array<uint8_t, 64>;

// SHA-256 of "user:password", then 32 zero bytes. "SHA-256 of the credential failed" only when
// OpenSSL itself fails (memory, a broken provider).
Result<ShadowQuicCredential> shadowquic_auth_hash(std::string_view username, std::string_view password);

// 0x05 and the credential: 65 bytes.
std::vector<uint8_t> encode_auth_message(const ShadowQuicCredential& credential);
// 0x01 and the SOCKS form of the target.
std::vector<uint8_t> encode_connect_request(const TargetAddr& target);
// 0x03 or 0x04, then the bind address the client always names: IPv4 0.0.0.0 port 0.
std::vector<uint8_t> encode_udp_open(UdpMode mode);

// The client's request for the server's view of the path: kind 1, selector 0.
inline constexpr std::array<uint8_t, 10> kConnStatsRequest = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0};
// The answer to every unsupported extension request.
inline constexpr std::array<uint8_t, 2> kExtensionErrorReply = {0x01, 0x00};
inline constexpr size_t kStatsReplySize = 31;

// What a QUIC connection reports of its path; the round trip as the transport keeps it.
struct QuicPathFigures {
    uint64_t lost_packets = 0;
    uint64_t sent_packets = 0;
    uint16_t mtu = 0;
    std::chrono::nanoseconds rtt{0};
};

// Round-trip time in milliseconds from whole seconds and nanoseconds, as both sides compute it.
double rtt_millis(std::chrono::nanoseconds rtt);

// Tag 0, length 26, lost, sent, the bit pattern of rtt in ms (f64), mtu: 31 bytes.
std::array<uint8_t, kStatsReplySize> encode_stats_reply(const QuicPathFigures& figures);

struct ServerStats {
    uint64_t lost_packets = 0;
    uint64_t sent_packets = 0;
    double rtt_ms = 0;
    uint16_t mtu = 0;
};
// The 30 bytes after a reply tag of 0: the length (not checked), then the figures.
ServerStats decode_stats_body(std::span<const uint8_t, kStatsReplySize - 1> body);

// The SOCKS form of the address, then the id big-endian.
std::vector<uint8_t> encode_registration(const TargetAddr& addr, uint16_t context_id);

// The id big-endian, then the payload.
std::vector<uint8_t> encode_datagram(uint16_t context_id, std::span<const uint8_t> payload);
// The id of a received datagram, or none when it is 2 bytes or shorter; the payload is byte 2 on.
std::optional<uint16_t> datagram_context_id(std::span<const uint8_t> datagram);

// The length big-endian, then the payload. A payload over 65535 bytes has no such form: it is
// refused, never written with a wrapped length.
Result<std::vector<uint8_t>> encode_stream_record(std::span<const uint8_t> payload);
inline constexpr size_t kMaxStreamRecord = 65535;

inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

struct BistreamHeader {
    uint8_t command = 0;
    // None for 0xFF; for 3 and 4 the first registration's address (the bind address is dropped).
    std::optional<TargetAddr> address;
};

enum class ExtensionRequest { ConnStats, Unsupported };

}  // namespace korvane::proxy::codec
