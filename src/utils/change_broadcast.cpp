#include "utils/change_broadcast.hpp"

#include <algorithm>
#include <mutex>

#include "utils/channel_ends.hpp"

namespace korvane {

namespace asio = boost::asio;

// Each wait is in the frame of its recv(), never in the receiver: what it holds of an io_context
// must die before that io_context, and a receiver may outlive it.
struct ChangeBroadcast::State : ChannelEnds {
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;
    uint64_t sent = 0;  // notifications sent so far; the last `capacity` of them are kept
};

ChangeBroadcast::Pair ChangeBroadcast::create(size_t capacity) {
    auto s = std::make_shared<State>(std::max<size_t>(capacity, 1));
    Sender tx(s);
    Receiver rx = tx.subscribe();
    return Pair{std::move(tx), std::move(rx)};
}

ChangeBroadcast::Sender::Sender(std::shared_ptr<State> s) : state_(std::move(s)) { state_->sender_added(); }

ChangeBroadcast::Sender::Sender(const Sender& o) : Sender(o.state_) {}

ChangeBroadcast::Sender::~Sender() {
    if (state_) state_->sender_dropped();
}

bool ChangeBroadcast::Sender::send() const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    ++state_->sent;
    state_->waiting.notify_all();
    return true;
}

ChangeBroadcast::Receiver ChangeBroadcast::Sender::subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Receiver(state_, state_->sent);
}

ChangeBroadcast::Receiver::Receiver(std::shared_ptr<State> s, uint64_t next) : state_(std::move(s)), next_(next) {
    ++state_->receivers;  // under the state's lock, taken by the caller
}

ChangeBroadcast::Receiver::Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}

ChangeBroadcast::Receiver::~Receiver() {
    if (state_) state_->receiver_dropped();
}

asio::awaitable<ChangeBroadcast::Recv> ChangeBroadcast::Receiver::recv() {
    for (;;) {
        std::unique_lock lock(state_->mutex);
        uint64_t sent = state_->sent;
        if (sent - next_ > state_->capacity) {
            next_ = sent - state_->capacity;
            co_return Recv::Lagged;
        }
        if (next_ < sent) {
            ++next_;
            co_return Recv::Notified;
        }
        if (state_->senders == 0) co_return Recv::Closed;
        if (!co_await state_->waiting.wait(lock)) throw_wait_cancelled();
    }
}

}  // namespace korvane
