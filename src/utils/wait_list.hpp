#pragma once
// Tasks waiting for what another party announces, in the order they came: the party wakes the
// first of them or all. Every waiter lives in the frame of its waiting coroutine, with a wake-up
// bound to that coroutine's executor, so the list itself holds nothing of any io_context and may
// outlive the ones its waiters ran on.
//
// The strand-local `WaitList` is used from one strand only. The `ThreadSafeWaitList` is guarded by
// a mutex of its user, the one that guards the state waited on: notify under it, and hand it
// locked to wait(), which registers the waiter under the same lock as the look at the state (no
// wake-up is missed), lets it go while suspended and holds it again when it returns. A wake-up
// from another thread completes the wait on the waiter's executor.
//
// Whichever comes first wins, as with a channel: a waiter woken before its cancellation is woken
// (wait() answers true, the task sees the cancellation at its next wait), one cancelled first
// leaves with false and a wake-up that comes to it after goes to the next waiter.

#include <cstddef>
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

template <bool ThreadSafe>
class BasicWaitList {
public:
    struct Nothing {
        void operator()() const {}
    };

    BasicWaitList() = default;
    BasicWaitList(const BasicWaitList&) = delete;
    BasicWaitList& operator=(const BasicWaitList&) = delete;

    bool empty() const { return head_ == nullptr; }

    // Wakes the longest waiting task; false when nobody waits.
    bool notify_one() {
        Waiter* w = head_;
        if (!w) return false;
        unlink(w);
        w->wake();
        return true;
    }

    // Wakes every waiting task; how many there were.
    size_t notify_all() {
        size_t n = 0;
        while (notify_one()) ++n;
        return n;
    }

    // True once notified; false when the waiting task was cancelled first. A wake-up that comes
    // to a waiter already cancelled goes on to the next one; `unclaimed` runs (under the lock) when
    // there is none.
    template <class Unclaimed = Nothing>
    boost::asio::awaitable<bool> wait(Unclaimed unclaimed = {})
        requires(!ThreadSafe)
    {
        Waiter w(co_await boost::asio::this_coro::executor);
        Queued queued(*this, w, nullptr);
        auto [ec] = co_await w.bell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return queued.leave(bool(ec), unclaimed);
    }

    template <class Unclaimed = Nothing>
    boost::asio::awaitable<bool> wait(std::unique_lock<std::mutex>& lock, Unclaimed unclaimed = {})
        requires ThreadSafe
    {
        Waiter w(co_await boost::asio::this_coro::executor);
        Queued queued(*this, w, lock.mutex());
        lock.unlock();
        auto [ec] = co_await w.bell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Taken before the bell dies: a notifier on another thread rings it under this lock.
        lock.lock();
        co_return queued.leave(bool(ec), unclaimed);
    }

private:
    using Bell = std::conditional_t<ThreadSafe,
                                    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>,
                                    boost::asio::experimental::channel<void(boost::system::error_code)>>;

    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : bell(ex, 1) {}
        void wake() {
            woken = true;
            bell.try_send(boost::system::error_code{});
        }
        Bell bell;  // room for its one ring, so a ring never waits
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        bool woken = false;
    };

    void link(Waiter* w) {
        w->prev = tail_;
        if (tail_)
            tail_->next = w;
        else
            head_ = w;
        tail_ = w;
    }

    void unlink(Waiter* w) {
        (w->prev ? w->prev->next : head_) = w->next;
        (w->next ? w->next->prev : tail_) = w->prev;
        w->prev = w->next = nullptr;
    }

    // The waiter's place in the list, left whatever ends the wait (a frame destroyed while it is
    // suspended included).
    struct Queued {
        Queued(BasicWaitList& l, Waiter& w, std::mutex* m) : list(l), waiter(w), mutex(m) { list.link(&waiter); }
        Queued(const Queued&) = delete;
        Queued& operator=(const Queued&) = delete;
        // Called with the user's lock held. A cancelled receive with a ring in the bell was
        // cancelled before the ring came: the channel gives a ring to a pending receive at once.
        template <class Unclaimed>
        bool leave(bool cancelled, Unclaimed& unclaimed) {
            left = true;
            if (!waiter.woken) {
                list.unlink(&waiter);
                return false;
            }
            if (!cancelled) return true;
            if (!list.notify_one()) unclaimed();
            return false;
        }
        ~Queued() {
            if (left) return;
            std::unique_lock<std::mutex> lock;
            if (mutex) lock = std::unique_lock(*mutex);
            if (!waiter.woken) list.unlink(&waiter);
        }
        BasicWaitList& list;
        Waiter& waiter;
        std::mutex* mutex;
        bool left = false;
    };

    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

using WaitList = BasicWaitList<false>;
using ThreadSafeWaitList = BasicWaitList<true>;

// For a wait whose cancellation unwinds its task: the exception a cancelled channel wait throws
// (channel_cancelled), so that the task ends as it did when it waited on a channel.
[[noreturn]] inline void throw_wait_cancelled() {
    throw boost::system::system_error(boost::asio::experimental::error::channel_cancelled);
}

}  // namespace korvane
