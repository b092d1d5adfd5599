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

boost::asio::awaitable<void> Notifier::wait() {
    CancelSignal round;
    {
        std::lock_guard lock(mutex_);
        round = round_;
    }
    co_await round.wait();
}

}  // namespace korvane::proxy
