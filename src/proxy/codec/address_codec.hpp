#pragma once
// The two byte forms of a destination address: the SOCKS form (type 1 IPv4, 3 domain, 4 IPv6)
// and the UDP-over-TCP form (type 0 IPv4, 1 IPv6, 2 domain). The buffer codecs are pure code;
// read_socks is the one reader that takes the SOCKS form off a stream, byte by byte as it comes.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {
class AsyncStream;
}

namespace korvane::proxy::codec {

enum class AddrForm { Socks, Uot };

// Appends the address in the given form to `out`.
void encode_addr(AddrForm form, const TargetAddr& addr, std::vector<uint8_t>& out);

// The address at the start of `buf` and the bytes it used; the rest of `buf` is payload.
// Invalid UTF-8 in a name becomes U+FFFD.
Result<std::pair<TargetAddr, size_t>> decode_addr(AddrForm form, std::span<const uint8_t> buf);

// Reads exactly one SOCKS-form address from the stream; what follows stays unread. Unlike the
// buffer decoder it refuses a name that is not UTF-8 ("Invalid domain: {}").
boost::asio::awaitable<Result<TargetAddr>> read_socks(AsyncStream& stream);

}  // namespace korvane::proxy::codec
