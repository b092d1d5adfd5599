#pragma once
// An unbounded first-in-first-out queue between tasks on any threads: producers never wait, one
// consumer at a time waits for the next item. Closing lets the consumer drain what was queued and
// then see the end.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"
#include "utils/wait_list.hpp"

namespace korvane {

// A wake-up for one waiting task that any thread may ring; a ring with nobody waiting is kept
// for the next wait. Not built on the wait list: `ring_here` runs the woken task at once where the
// ringer already runs on its executor, which no channel can (they always post). The waiting task's
// wake-up is kept only while it waits, and its io_context's shutdown destroys it as it would a
// channel's, so the bell holds nothing of any io_context between waits and may outlive them.
class Doorbell {
public:
    Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Wakes the waiting task through its executor; from any thread, under any lock.
    void ring();
    // Wakes the waiting task and, when this thread is running its executor now, runs it until it
    // waits again before returning: it has its turn without a round of the scheduler. Else as
    // `ring`. Call it holding no lock the woken task may take.
    void ring_here();
    // True once rung; false when the waiting task was cancelled.
    boost::asio::awaitable<bool> wait();

    struct Slot;

private:
    std::shared_ptr<Slot> slot_;
};

// Bytes handed to a writer and not yet written. Producers of bulk data wait while it is above
// its limit, so a source faster than the connection is held back by its own flow control
// instead of being queued in memory without end. Any thread may add, remove and wait.
class ByteBacklog {
public:
    explicit ByteBacklog(size_t limit) : limit_(limit) {}
    void add(size_t n);
    // Written: once the backlog is within its limit again, wakes the first waiter, which wakes the
    // next as it goes.
    void remove(size_t n);
    // No more waiting: the writer has gone.
    void close();
    // Returns at once while within the limit or once closed; false when the waiting task was cancelled.
    boost::asio::awaitable<bool> wait_for_room();

private:
    const size_t limit_;
    std::mutex mutex_;
    size_t queued_ = 0;
    bool closed_ = false;
    ThreadSafeWaitList waiting_;
};

template <class T>
class AsyncQueue {
public:
    // False, and nothing queued, once the queue is closed.
    bool push(T item) {
        if (!push_unrung(std::move(item))) return false;
        bell_.ring();
        return true;
    }
    // Queues without waking the consumer: the caller wakes it with `wake_here` once it holds no
    // lock the consumer takes. False, and nothing queued, once the queue is closed.
    bool push_unrung(T item) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(item));
        return true;
    }
    // Wakes the consumer, running it now where it waits on the executor this thread runs
    // (`Doorbell::ring_here`).
    void wake_here() { bell_.ring_here(); }
    // No more pushes; what is queued stays for the consumer.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        bell_.ring();
    }
    // No more pushes, and what is queued is dropped.
    void close_and_clear() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
        }
        bell_.ring();
    }
    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }
    // The next item; none once the queue is closed and empty. An error of kind cancelled when the
    // waiting task is cancelled.
    boost::asio::awaitable<Result<std::optional<T>>> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    std::optional<T> out(std::move(items_.front()));
                    items_.pop_front();
                    co_return out;
                }
                if (closed_) co_return std::optional<T>{};
            }
            if (!co_await bell_.wait()) co_return Error(ErrorKind::cancelled, "wait cancelled");
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    Doorbell bell_;
};

}  // namespace korvane
