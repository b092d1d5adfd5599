#pragma once
// The one reader that takes the SOCKS form of an address off a stream, byte by byte as it comes
// (SOCKS5 requests and replies, Trojan, ShadowQUIC); the buffer forms are proxy/codec's.

#include <boost/asio/awaitable.hpp>

#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

// Reads exactly one SOCKS-form address from the stream; what follows stays unread. Unlike the
// buffer decoder it refuses a name that is not UTF-8 ("Invalid domain: {}").
boost::asio::awaitable<Result<TargetAddr>> read_socks_addr(AsyncStream& stream);

}  // namespace korvane::proxy
