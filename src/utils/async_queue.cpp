#include "utils/async_queue.hpp"

#include <algorithm>

namespace korvane {

namespace asio = boost::asio;

void Doorbell::ring() {
    std::lock_guard lock(mutex_);
    if (!waiting_.notify_one()) rung_ = true;
}

asio::awaitable<bool> Doorbell::wait() {
    std::unique_lock lock(mutex_);
    if (rung_) {
        rung_ = false;
        co_return true;
    }
    bool woken = co_await waiting_.wait(lock);
    // A ring while the woken task was on its way is taken with this one: the waiter looks again.
    rung_ = false;
    co_return woken;
}

void ByteBacklog::add(size_t n) {
    std::lock_guard lock(mutex_);
    queued_ += n;
}

void ByteBacklog::remove(size_t n) {
    std::lock_guard lock(mutex_);
    queued_ -= std::min(n, queued_);
    if (queued_ <= limit_) waiting_.notify_one();
}

void ByteBacklog::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.notify_all();
}

asio::awaitable<bool> ByteBacklog::wait_for_room() {
    std::unique_lock lock(mutex_);
    bool woken = false;
    for (;;) {
        if (closed_ || queued_ <= limit_) {
            // The next waiter looks once this one has added its bytes (on this thread, before the
            // wake-up runs): as many writers go as there is room for, not every one at once.
            if (woken && !closed_) waiting_.notify_one();
            co_return true;
        }
        if (!co_await waiting_.wait(lock)) co_return false;
        woken = true;
    }
}

}  // namespace korvane
