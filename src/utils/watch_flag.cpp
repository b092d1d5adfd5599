#include "utils/watch_flag.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

namespace asio = boost::asio;
using boost::system::error_code;
using Bell = asio::experimental::concurrent_channel<void(error_code)>;

struct WatchFlag::State {
    std::mutex mutex;
    bool value = false;
    uint64_t version = 0;
    size_t senders = 0;
    size_t receivers = 0;
    std::vector<Bell*> waiting;  // each removed by its waiter before its bell dies

    void ring_all() {
        for (auto* b : waiting) b->try_send(error_code{});
    }
};

WatchFlag::Pair WatchFlag::create(bool initial) {
    auto s = std::make_shared<State>();
    s->value = initial;
    Sender tx(s);
    Receiver rx = tx.subscribe();
    return Pair{std::move(tx), std::move(rx)};
}

WatchFlag::Sender::Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

WatchFlag::Sender::Sender(const Sender& o) : Sender(o.state_) {}

WatchFlag::Sender::~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ring_all();
}

void WatchFlag::Sender::set(bool value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    ++state_->version;
    state_->ring_all();
}

bool WatchFlag::Sender::has_receivers() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers > 0;
}

WatchFlag::Receiver WatchFlag::Sender::subscribe() const { return Receiver(state_); }

WatchFlag::Receiver::Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
}

WatchFlag::Receiver::Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}

WatchFlag::Receiver::~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
}

bool WatchFlag::Receiver::value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

asio::awaitable<std::optional<bool>> WatchFlag::Receiver::changed() {
    Bell bell(co_await asio::this_coro::executor, 1);
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->version != seen_) {
                seen_ = state_->version;
                co_return state_->value;
            }
            if (state_->senders == 0) co_return std::nullopt;
            state_->waiting.push_back(&bell);
        }
        auto [ec] = co_await bell.async_receive(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(state_->mutex);
            std::erase(state_->waiting, &bell);
        }
        if (ec) co_return std::nullopt;
    }
}

}  // namespace korvane
