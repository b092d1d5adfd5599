#pragma once
// The two byte forms of a destination address: the SOCKS form (type 1 IPv4, 3 domain, 4 IPv6)
// and the UDP-over-TCP form (type 0 IPv4, 1 IPv6, 2 domain). Pure code: bytes in, value out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::codec {

enum class AddrForm { Socks, Uot };

// Appends the address in the given form to `out`.
void encode_addr(AddrForm form, const TargetAddr& addr, std::vector<uint8_t>& out);

// The address at the start of `buf` and the bytes it used; the rest of `buf` is payload.
// Invalid UTF-8 in a name becomes U+FFFD.
Result<std::pair<TargetAddr, size_t>> decode_addr(AddrForm form, std::span<const uint8_t> buf);

// For a stream reader: the SOCKS type byte's kind, or nothing for an unknown type.
enum class SocksKind { V4, Domain, V6 };
std::optional<SocksKind> socks_kind(uint8_t type);

// Builds a target from read parts. `name` must be valid UTF-8 (see utf8_error).
TargetAddr make_v4(std::span<const uint8_t, 4> ip, uint16_t port);
TargetAddr make_v6(std::span<const uint8_t, 16> ip, uint16_t port);

// Where UTF-8 validation of `bytes` fails: "invalid utf-8 sequence of {n} bytes from index {i}"
// or "incomplete utf-8 byte sequence from index {i}"; nothing when valid.
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes);

// The bytes as text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace korvane::proxy::codec
