#pragma once
// Copies bytes both ways between two streams until both directions have ended.

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/stream.hpp"

namespace korvane::proxy {

// Gives (bytes a->b, bytes b->a). When one side's reader ends, the other side's sending direction
// is flushed and shut down while the opposite direction keeps flowing. The first I/O error ends the
// relay at once: the other direction is abandoned where it stands and nothing more is shut down.
// A relay of streams that never end lasts until its caller abandons it.
boost::asio::awaitable<Result<std::pair<uint64_t, uint64_t>>> relay_bidirectional(AsyncStream& a, AsyncStream& b);

}  // namespace korvane::proxy
