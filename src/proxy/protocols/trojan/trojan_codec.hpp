#pragma once
// The Trojan wire format: the password hash, the request header that opens a connection, and the
// records that carry UDP datagrams both ways. Pure code: the stream readers and the record writer
// are trojan_stream_io.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::codec {

enum class TrojanCommand : uint8_t { Connect = 1, UdpAssociate = 3 };

inline constexpr size_t kTrojanHashLength = 56;
// The most a record's 16-bit length can announce.
inline constexpr size_t kTrojanMaxUdpPayload = 65535;

// SHA-224 of the password, 56 lower-case hex characters.
std::string trojan_password_hash(std::string_view password);

// Whether two hash texts are equal, ASCII case ignored, in time that does not depend on where
// they differ.
bool trojan_hash_matches(std::string_view received, std::string_view expected);

// hash, CRLF, command, the SOCKS form of `target`, CRLF.
std::vector<uint8_t> build_trojan_request(std::string_view password_hash, TrojanCommand command,
                                          const TargetAddr& target);

// The first 58 bytes of a request: the hash and its CRLF (the steps in the order a server
// checks them, each with its own text).
Result<void> check_trojan_auth(std::span<const uint8_t, kTrojanHashLength + 2> head, std::string_view expected_hash);

// The command byte, judged once the address and the final CRLF were read: "Unsupported CMD: {}".
Result<TrojanCommand> trojan_command(uint8_t byte);

// One UDP record: address, length, CRLF, payload. A payload the length field cannot announce is
// refused, never cut.
Result<std::vector<uint8_t>> encode_trojan_udp_packet(const TargetAddr& addr, std::span<const uint8_t> payload);

struct TrojanRequest {
    TrojanCommand command;
    TargetAddr target;
};

}  // namespace korvane::proxy::codec
