#pragma once
// A lock for tasks that hold it across waits (a write of several steps, a process's stop): a
// waiter suspends instead of blocking its thread, and the lock goes to the waiters in the order
// they came, handed straight from the holder to the next. The strand-local `AsyncMutex` serves
// tasks of one strand; the `ThreadSafeAsyncMutex` tasks on any threads. Both give the one guard
// type, `AsyncMutexGuard`.

#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "utils/wait_list.hpp"

namespace korvane {

// Holds a lock of either kind until dropped; empty when the lock was not had.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)), unlock_(o.unlock_) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            mutex_ = std::exchange(o.mutex_, nullptr);
            unlock_ = o.unlock_;
        }
        return *this;
    }
    ~AsyncMutexGuard() { unlock(); }

    explicit operator bool() const { return mutex_ != nullptr; }
    // Lets the lock go before the guard is dropped.
    void unlock() {
        if (mutex_) unlock_(std::exchange(mutex_, nullptr));
    }

private:
    template <bool>
    friend class BasicAsyncMutex;
    AsyncMutexGuard(void* mutex, void (*unlock)(void*)) : mutex_(mutex), unlock_(unlock) {}

    void* mutex_ = nullptr;
    void (*unlock_)(void*) = nullptr;
};

template <bool ThreadSafe>
class BasicAsyncMutex {
public:
    BasicAsyncMutex() = default;
    BasicAsyncMutex(const BasicAsyncMutex&) = delete;
    BasicAsyncMutex& operator=(const BasicAsyncMutex&) = delete;

    // Held once it is ours; empty when the waiting task was cancelled first. The lock handed to a
    // waiter cancelled before goes on to the next (or is free).
    boost::asio::awaitable<AsyncMutexGuard> lock()
        requires(!ThreadSafe)
    {
        if (!held_) {
            held_ = true;
            co_return guard();
        }
        auto release = [this] { held_ = false; };
        bool handed = co_await waiters_.wait(release);  // handed over: held_ stayed true
        co_return handed ? guard() : AsyncMutexGuard();
    }

    boost::asio::awaitable<AsyncMutexGuard> lock()
        requires ThreadSafe
    {
        std::unique_lock lock(mutex_);
        if (!held_) {
            held_ = true;
            lock.unlock();
            co_return guard();
        }
        auto release = [this] { held_ = false; };
        bool handed = co_await waiters_.wait(lock, release);
        lock.unlock();
        co_return handed ? guard() : AsyncMutexGuard();
    }

    // Held when the lock was free; never waits.
    AsyncMutexGuard try_lock() {
        Lock lock(*this);
        if (held_) return AsyncMutexGuard();
        held_ = true;
        return guard();
    }

private:
    struct NoLock {
        explicit NoLock(BasicAsyncMutex&) {}
    };
    struct RealLock {
        explicit RealLock(BasicAsyncMutex& m) : lock(m.mutex_) {}
        std::lock_guard<std::mutex> lock;
    };
    using Lock = std::conditional_t<ThreadSafe, RealLock, NoLock>;
    struct Empty {};

    AsyncMutexGuard guard() { return AsyncMutexGuard(this, &BasicAsyncMutex::unlock_from); }

    static void unlock_from(void* self) { static_cast<BasicAsyncMutex*>(self)->unlock(); }

    void unlock() {
        Lock lock(*this);
        if (!waiters_.notify_one()) held_ = false;
    }

    [[no_unique_address]] std::conditional_t<ThreadSafe, std::mutex, Empty> mutex_;
    bool held_ = false;
    BasicWaitList<ThreadSafe> waiters_;
};

using AsyncMutex = BasicAsyncMutex<false>;
using ThreadSafeAsyncMutex = BasicAsyncMutex<true>;

}  // namespace korvane
