#pragma once
// The server's readers of ShadowQUIC requests: each takes its request off a stream as it comes.

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/shadowquic/shadowquic_codec.hpp"
#include "proxy/stream.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

// 0x05 and exactly the expected credential, compared in constant time. "auth requires cmd ==
// 0x05" after the first byte alone; "Invalid auth hash"; an early end is the end-of-stream error.
boost::asio::awaitable<Result<void>> read_shadowquic_auth(AsyncStream& stream,
                                                          const codec::ShadowQuicCredential& expected);

boost::asio::awaitable<Result<codec::BistreamHeader>> read_bistream_header(AsyncStream& stream);

// After the 0xFF: the kind (u64) and, for kind 1 only, the selector.
boost::asio::awaitable<Result<codec::ExtensionRequest>> read_extension_request(AsyncStream& stream);

}  // namespace korvane::proxy
