#pragma once
// The relay's handler road for a HandlerEnd (a stream driven by callbacks, such as the TUN stream)
// against a plain socket: neither direction is a task, and while both idle neither holds a buffer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/relay.hpp"
#include "proxy/stream.hpp"

namespace korvane::proxy {

// Two streams of which one is, right now, a HandlerEnd and the other a plain socket.
struct EndPair {
    AsyncStream* streams[2] = {nullptr, nullptr};
    int end_side = 0;  // which of the two is the HandlerEnd
    HandlerEnd* end = nullptr;
    DirectPath end_taps;  // no socket: only the layers over the end
    DirectPath socket;
};

std::optional<EndPair> end_pair(AsyncStream& a, AsyncStream& b);

// relay_bidirectional and relay_detached over such a pair: the same outcomes, counts and ends.
boost::asio::awaitable<Result<std::pair<uint64_t, uint64_t>>> relay_end_pair(EndPair pair,
                                                                             std::shared_ptr<RelayStop> stop);
void relay_end_pair_detached(const EndPair& pair, std::shared_ptr<RelayStop> stop,
                             std::function<void(Result<std::pair<uint64_t, uint64_t>>)> done);

}  // namespace korvane::proxy
