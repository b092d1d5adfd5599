/*
 * Coroutines take turns in arrival order: each waiter parks on a timer that never expires, and
 * unlock cancels the oldest, passing the turn straight on.
 */
#include "proxy/turn_lock.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::proxy {

namespace asio = boost::asio;

asio::awaitable<bool> TurnLock::lock() {
    if (!held_) {
        held_ = true;
        co_return true;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    // Points into this coroutine's frame, so the entry must be gone before lock returns.
    waiters_.push_back(&timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Either wake-up ends the wait alike; absence from the queue means unlock chose this waiter.
    auto queued = std::find(waiters_.begin(), waiters_.end(), &timer);
    if (queued != waiters_.end()) {
        // Cancelled from outside while still waiting: no turn.
        waiters_.erase(queued);
        co_return false;
    }
    co_return true;  // unlock handed the turn over, held_ stayed true
}

void TurnLock::unlock() {
    if (waiters_.empty()) {
        // Cleared only with nobody queued, or a newcomer could take the turn before the woken
        // waiter resumes.
        held_ = false;
        return;
    }
    asio::steady_timer* next = waiters_.front();
    waiters_.pop_front();
    next->cancel();
}

}  // namespace korvane::proxy
