#pragma once
// An asynchronous lock for tasks of one worker: whoever holds it keeps its turn across waits,
// the others wait in order. Not for tasks on different threads.

#include <deque>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvane::proxy {

class TurnLock {
public:
    class Guard {
    public:
        explicit Guard(TurnLock& lock) : lock_(&lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->unlock();
        }

    private:
        TurnLock* lock_;
    };

    // Waits for the turn: true once it is ours. A waiter cancelled meanwhile leaves the queue
    // without a turn (false).
    boost::asio::awaitable<bool> lock();
    void unlock();

private:
    bool held_ = false;
    std::deque<boost::asio::steady_timer*> waiters_;
};

}  // namespace korvane::proxy
