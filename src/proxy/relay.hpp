#pragma once
// Copies bytes both ways between two streams until both directions have ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/stream.hpp"

namespace korvane::proxy {

// The copy buffer of each direction. Small on purpose: a relay lives as long as its connection,
// and there are many connections.
inline constexpr size_t kRelayBuffer = 1024;

// Ends a running relay from any thread, as if its caller had abandoned it. A stop that comes
// before the relay has started ends it at its start.
class RelayStop {
public:
    void stop();

    // The relay's side: what a stop does while the relay runs.
    void attach(std::function<void()> on_stop);
    void detach();

private:
    std::mutex mutex_;
    std::function<void()> on_stop_;
    bool stopped_ = false;
};

// Gives (bytes a->b, bytes b->a). When one side's reader ends, the other side's sending direction
// is flushed and shut down while the opposite direction keeps flowing. The first I/O error ends the
// relay at once: the other direction is abandoned where it stands and nothing more is shut down,
// except that a reset of one side is passed on as a reset of the other (close_with_reset), so that
// a cut transfer never looks complete.
// A relay of streams that never end lasts until its caller abandons it or `stop` fires; either
// answers operation_aborted.
boost::asio::awaitable<Result<std::pair<uint64_t, uint64_t>>> relay_bidirectional(
    AsyncStream& a, AsyncStream& b, std::shared_ptr<RelayStop> stop = nullptr);

// relay_bidirectional with nobody waiting, for two streams that are plain sockets, or a plain
// socket and a HandlerEnd: then it starts, answers true, and no task remains while the connection
// idles; `done` gets the outcome on the relay's executor, and both streams must live until then.
// False, and nothing started, for any other streams.
bool relay_detached(AsyncStream& a, AsyncStream& b, std::shared_ptr<RelayStop> stop,
                    std::function<void(Result<std::pair<uint64_t, uint64_t>>)> done);

}  // namespace korvane::proxy
