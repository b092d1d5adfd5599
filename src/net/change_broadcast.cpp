#include "net/change_broadcast.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::net {

namespace asio = boost::asio;
using boost::system::error_code;

// The doorbell of one wait: thread-safe, with room for the one ring that matters. It lives in
// the frame of the waiting recv(), never in the receiver: a channel must die before the
// io_context whose executor it holds, and a receiver may outlive that io_context.
namespace {
struct Bell {
    explicit Bell(const asio::any_io_executor& ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code)> ch;
};
}  // namespace

struct ChangeBroadcast::State {
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mutex;
    uint64_t sent = 0;  // notifications sent so far; the last `capacity` of them are kept
    size_t senders = 0;
    size_t receivers = 0;
    std::vector<Bell*> waiting;  // each one removed by its waiter before the bell dies
};

ChangeBroadcast::Pair ChangeBroadcast::create(size_t capacity) {
    auto s = std::make_shared<State>(std::max<size_t>(capacity, 1));
    Sender tx(s);
    Receiver rx = tx.subscribe();
    return Pair{std::move(tx), std::move(rx)};
}

ChangeBroadcast::Sender::Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

ChangeBroadcast::Sender::Sender(const Sender& o) : Sender(o.state_) {}

ChangeBroadcast::Sender::~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0)
        for (auto& b : state_->waiting) b->ch.try_send(error_code{});
}

bool ChangeBroadcast::Sender::send() const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    ++state_->sent;
    for (auto& b : state_->waiting) b->ch.try_send(error_code{});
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
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
}

asio::awaitable<ChangeBroadcast::Recv> ChangeBroadcast::Receiver::recv() {
    auto ex = co_await asio::this_coro::executor;
    struct Unwait {
        State& s;
        Bell* b;
        ~Unwait() {
            std::lock_guard lock(s.mutex);
            std::erase(s.waiting, b);
        }
    };
    for (;;) {
        Bell bell(ex);
        {
            std::lock_guard lock(state_->mutex);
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
            // Registered under the same lock as the look at the state, so no ring is missed.
            state_->waiting.push_back(&bell);
        }
        Unwait unwait{*state_, &bell};
        co_await bell.ch.async_receive(asio::use_awaitable);
    }
}

}  // namespace korvane::net
