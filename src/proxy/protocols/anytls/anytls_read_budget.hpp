#pragma once
// The receive side's bound, on either side of a session: the payload its read loop has handed to
// the session's streams and that they still hold. AnyTLS has no per-stream window, so while the
// budget is spent the read loop reads no further frame and TCP holds the peer back; it reads on
// as the streams take their data.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "utils/async_queue.hpp"

namespace korvane::proxy {

// Stream payload a session's read loop may have handed out before it stops reading.
inline constexpr size_t kSessionReadBudget = 4 * 1024 * 1024;

class AnytlsReadBudget {
public:
    explicit AnytlsReadBudget(size_t limit = kSessionReadBudget) : held_(std::make_shared<ByteBacklog>(limit)) {}

    // The same bytes, counted until their last holder drops them, wherever that happens: a
    // stream's reader, a queue dropped with its stream, a session's end.
    FrameData charge(FrameData data) const;
    // Returns at once while within the budget or once closed; false when the waiting task was cancelled.
    boost::asio::awaitable<bool> wait_for_room() const { return held_->wait_for_room(); }
    // No more waiting: the connection is going, and what it still brings is read to find its end.
    void close() const { held_->close(); }

private:
    std::shared_ptr<ByteBacklog> held_;
};

}  // namespace korvane::proxy
