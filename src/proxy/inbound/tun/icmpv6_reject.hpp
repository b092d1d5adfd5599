#pragma once
// The ICMPv6 "no route to destination" answer to an IPv6 packet the TUN inbound drops. Pure code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane::tun {

// The part of a dropped packet an answer quotes: the answer never exceeds the IPv6 minimum MTU.
inline constexpr size_t kIcmpv6QuoteLimit = 1280 - 40 - 8;

// The Destination Unreachable (type 1, code 0) answer: addresses swapped, hop limit 64, the
// first kIcmpv6QuoteLimit bytes quoted. None when the packet is no IPv6 header, and none where
// an answer must not be sent: to an ICMPv6 error, to a multicast destination, or from an
// unspecified or multicast source.
std::optional<std::vector<uint8_t>> build_icmpv6_reject(std::span<const uint8_t> dropped);

// The one's-complement sum over the IPv6 pseudo-header and `message` (checksum field zero).
uint16_t icmpv6_checksum(std::span<const uint8_t, 16> src, std::span<const uint8_t, 16> dst,
                         std::span<const uint8_t> message);

}  // namespace korvane::tun
