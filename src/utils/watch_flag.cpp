/*
 * Sender and Receiver handles share one State, whose mutex guards the value and its version. set()
 * raises the version and wakes the waiters; changed() compares it with the version its receiver
 * last saw, so several sets between two calls are reported once, with the latest value.
 */
#include "utils/watch_flag.hpp"

#include <mutex>

#include "utils/channel_ends.hpp"

namespace korvane {

namespace asio = boost::asio;

struct WatchFlag::State : ChannelEnds {
    bool value = false;
    uint64_t version = 0;
};

WatchFlag::Pair WatchFlag::create(bool initial) {
    auto s = std::make_shared<State>();
    s->value = initial;
    Sender tx(s);
    Receiver rx = tx.subscribe();
    return Pair{std::move(tx), std::move(rx)};
}

WatchFlag::Sender::Sender(std::shared_ptr<State> s) : state_(std::move(s)) { state_->sender_added(); }

WatchFlag::Sender::Sender(const Sender& o) : Sender(o.state_) {}

WatchFlag::Sender::~Sender() {
    if (state_) state_->sender_dropped();
}

void WatchFlag::Sender::set(bool value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    ++state_->version;
    state_->waiting.notify_all();
}

bool WatchFlag::Sender::has_receivers() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers > 0;
}

WatchFlag::Receiver WatchFlag::Sender::subscribe() const { return Receiver(state_); }

WatchFlag::Receiver::Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    // Starting at the current version makes only later sets count as changes.
    seen_ = state_->version;
}

// Leaves o.state_ null, so the moved-from destructor drops nothing and the receiver count stays
// right.
WatchFlag::Receiver::Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}

WatchFlag::Receiver::~Receiver() {
    if (state_) state_->receiver_dropped();
}

bool WatchFlag::Receiver::value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

asio::awaitable<std::optional<bool>> WatchFlag::Receiver::changed() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
        // Checked before the sender count, so a value set just before the last sender went is
        // still delivered.
        if (state_->version != seen_) {
            seen_ = state_->version;
            co_return state_->value;
        }
        if (state_->senders == 0) co_return std::nullopt;
        if (!co_await state_->waiting.wait(lock)) co_return std::nullopt;
    }
}

}  // namespace korvane
