/*
 * Swaps or copies the current round under mutex_ and then works on that local copy, so firing,
 * subscribing and waiting all happen with the mutex released and a notification cannot block new
 * waiters.
 */
#include "proxy/notifier.hpp"

#include <utility>

namespace korvane::proxy {

void Notifier::notify_waiters() {
    CancelSignal fired;
    {
        std::lock_guard lock(mutex_);
        fired = std::exchange(round_, CancelSignal());
    }
    fired.cancel();
}

CancelSignal::Subscription Notifier::on_notify(std::function<void()> fn) {
    CancelSignal round;
    {
        std::lock_guard lock(mutex_);
        round = round_;
    }
    return round.on_fire(std::move(fn));
}

boost::asio::awaitable<void> Notifier::wait() {
    CancelSignal round;
    {
        std::lock_guard lock(mutex_);
        round = round_;
    }
    co_await round.wait();
}

}  // namespace korvane::proxy
