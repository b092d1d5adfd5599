#pragma once
// SOCKS version 5 messages (RFC 1928, RFC 1929 username/password), both sides, and the UDP
// request header. Pure code: the sessions read fields off their streams and call in here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::codec::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;
inline constexpr uint8_t kMethodNone = 0;
inline constexpr uint8_t kMethodUserPass = 2;
inline constexpr uint8_t kNoAcceptable = 0xFF;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpAssociate = 3;

inline constexpr std::array<uint8_t, 2> kAuthOk = {1, 0};
inline constexpr std::array<uint8_t, 2> kAuthFailed = {1, 1};
inline constexpr std::array<uint8_t, 10> kConnectOk = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
// "connection not allowed by ruleset"
inline constexpr std::array<uint8_t, 10> kConnectNotAllowed = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<uint8_t, 10> kCommandNotSupported = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<uint8_t, 10> kUdpAssociateRequest = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};

// The largest UDP payload; a receive buffer one byte larger tells a truncated datagram apart.
inline constexpr size_t kMaxDatagram = 65535;

// The server's pick among the offered methods: 0, 2, or 0xFF when neither fits.
uint8_t choose_method(std::span<const uint8_t> offered, bool auth_required);

// 05 00 00, the bound address (type 1 or 4), the port.
std::vector<uint8_t> udp_associate_reply(const SocketAddr& bound);

// 05 01 00, or 05 02 00 02 with credentials.
std::vector<uint8_t> client_greeting(bool with_credentials);
// 01, ULEN, UNAME, PLEN, PASSWD; each field must fit its length byte.
Result<std::vector<uint8_t>> client_auth_request(std::string_view username, std::string_view password);
// 05 01 00 and the target; "Domain name too long" when the name does not fit.
Result<std::vector<uint8_t>> client_connect_request(const TargetAddr& target);

// "socks5 credentials longer than 255 bytes" unless both fit their length byte.
Result<void> check_credential_lengths(std::string_view username, std::string_view password);

// RSV RSV FRAG, the address, the payload: one buffer of exactly that size.
std::vector<uint8_t> encode_udp_datagram(const TargetAddr& addr, std::span<const uint8_t> payload);

struct UdpDatagram {
    TargetAddr addr;
    size_t payload_offset = 0;
};
// The datagram's address and where its payload starts; nothing for a datagram to drop: shorter
// than a header, a fragment (FRAG other than 0, never reassembled), an undecodable address or a
// name that is not valid UTF-8.
std::optional<UdpDatagram> decode_udp_datagram(std::span<const uint8_t> datagram);

}  // namespace korvane::proxy::codec::socks5
