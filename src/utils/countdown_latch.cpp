#include "utils/countdown_latch.hpp"

namespace korvane {

void CountdownLatch::count_down() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return;
    --count_;
    // Waiters ask for different counts; each looks again at its own.
    waiting_.notify_all();
}

size_t CountdownLatch::remaining() const {
    std::lock_guard lock(mutex_);
    return count_;
}

boost::asio::awaitable<bool> CountdownLatch::wait(size_t left) {
    std::unique_lock lock(mutex_);
    while (count_ > left) {
        bool woken = co_await waiting_.wait(lock);
        if (!woken) co_return false;
    }
    co_return true;
}

}  // namespace korvane
