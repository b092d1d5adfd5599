#pragma once
// The two byte forms of a destination address: the SOCKS form (type 1 IPv4, 3 domain, 4 IPv6)
// and the UDP-over-TCP form (type 0 IPv4, 1 IPv6, 2 domain). Pure code: the reader that takes
// the SOCKS form off a stream is proxy/socks_addr_read.hpp.

#include <cstdint>
#include <span>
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

}  // namespace korvane::proxy::codec
