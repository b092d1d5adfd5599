#pragma once
// The end of a known number of tasks, awaited: each task counts itself out, from any thread, and
// a waiter goes on once as few as it asked for are left. The count, not a message per task, is
// what a waiter reads, so a wait that was cancelled loses nothing and can simply be made again.

#include <cstddef>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "utils/wait_list.hpp"

namespace korvane {

class CountdownLatch {
public:
    explicit CountdownLatch(size_t count) : count_(count) {}
    CountdownLatch(const CountdownLatch&) = delete;
    CountdownLatch& operator=(const CountdownLatch&) = delete;

    // One task has ended; a count already at zero stays there.
    void count_down();
    size_t remaining() const;

    // True once at most `left` tasks remain, at once when that is so already; false when the
    // waiting task was cancelled first.
    boost::asio::awaitable<bool> wait(size_t left = 0);

private:
    mutable std::mutex mutex_;
    size_t count_;
    ThreadSafeWaitList waiting_;
};

}  // namespace korvane
