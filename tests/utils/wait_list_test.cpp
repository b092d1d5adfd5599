/*
 * Drives the coroutine wait list in two ways. Small scripts of waits, wake-ups and cancellations
 * run against both variants, and what happened is written into a string that is compared with the
 * expected one. A second test has several threads wait on one thread-safe list while the main
 * thread wakes them, and checks that each waiter resumes on the thread it started on.
 */
#include "utils/wait_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

// Both variants behind one face, the thread-safe one under a mutex of its user.
template <bool ThreadSafe>
struct Waits {
    BasicWaitList<ThreadSafe> list;
    // Guards the list only in the thread-safe variant; the other one's wait() doesn't take it, so
    // all its calls have to stay on one thread.
    std::mutex mutex;
    asio::awaitable<bool> wait() {
        if constexpr (ThreadSafe) {
            std::unique_lock lock(mutex);
            // The list is handed the lock itself because it has to let go of it while the waiter
            // is suspended: notify() takes the same mutex.
            co_return co_await list.wait(lock);
        } else {
            co_return co_await list.wait();
        }
    }
    // Gives the number of waiters woken; for a single wake-up that is 1, or 0 when nobody waited.
    size_t notify(bool all) {
        std::lock_guard lock(mutex);
        return all ? list.notify_all() : (list.notify_one() ? 1 : 0);
    }
};

// Each step: `w` a task waits, `c` the `n`-th waiter's task is cancelled, `1` wakes one, `a`
// wakes all (the number woken is written down); `b` wakes one, then cancels the `n`-th waiter's
// task, and `k` does the two the other way round, both before the waiter runs again. A woken waiter writes its number, a cancelled one
// "x" and its number.
template <bool ThreadSafe>
std::string run_script(const std::vector<std::pair<char, int>>& script) {
    return test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        Waits<ThreadSafe> waits;
        std::string seen;
        // Held by pointer because a signal can't be moved and its slot refers to it, while the
        // vector may reallocate as it grows.
        std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
        std::exception_ptr failure;
        int started = 0;
        int ended = 0;
        // Outside the loop: the coroutine reads its captures from this closure.
        auto task = [&](int id) -> asio::awaitable<void> {
            bool woken = co_await waits.wait();
            seen += (woken ? "" : "x") + std::to_string(id);
        };
        for (auto [step, n] : script) {
            if (step == 'w') {
                cancels.push_back(std::make_unique<asio::cancellation_signal>());
                // The number given here is also the index into cancels, since both grow by one at
                // each `w`.
                asio::co_spawn(ex, task(started++),
                               asio::bind_cancellation_slot(cancels.back()->slot(), [&](std::exception_ptr e) {
                                   // Kept for the end, as throwing from this handler would leave
                                   // through the event loop instead of the script.
                                   if (e) failure = e;
                                   ++ended;
                               }));
            } else if (step == 'c') {
                cancels[n]->emit(asio::cancellation_type::terminal);
            } else if (step == 'b') {
                // Nothing is awaited between the two calls, so the waiter is cancelled after it
                // was chosen but before it could resume. With one waiter the script expects
                // "(1)0.", a wake-up and no "x".
                seen += "(" + std::to_string(waits.notify(false)) + ")";
                cancels[n]->emit(asio::cancellation_type::terminal);
            } else if (step == 'k') {
                // With waiters 0 and 1 the cancel takes 0 out first, so the wake-up goes to 1 and
                // the step reads "(1)x01.".
                cancels[n]->emit(asio::cancellation_type::terminal);
                seen += "(" + std::to_string(waits.notify(false)) + ")";
            } else {
                seen += "(" + std::to_string(waits.notify(step == 'a')) + ")";
            }
            // Lets resumed waiters write their numbers before the dot closes the step; without it
            // their output would slip into a later one.
            co_await test::turn_through_scheduler(3);
            seen += ".";
        }
        // Read before the clean-up below, which would empty the list and hide a waiter left
        // behind.
        bool left = waits.list.empty();
        // Waiters still suspended refer to the locals of this coroutine, so they are let go and
        // given time to end before it returns.
        waits.notify(true);
        co_await test::turn_through_scheduler(3);
        if (failure) std::rethrow_exception(failure);
        if (ended != started) co_return "a waiter never ended";
        co_return seen + (left ? "" : " waiters left");
    });
}

struct Script {
    const char* name;
    std::vector<std::pair<char, int>> steps;
    // One dot ends each step: two waits, a cancel of 0 and a wake-up give "..x0.(1)1.".
    const char* seen;
};

TEST(WaitList, WakesOneOrAllInOrderAndLetsCancelledWaitersGo) {
    const std::vector<Script> scripts{
        {"nobody waits", {{'1', 0}, {'a', 0}}, "(0).(0)."},
        {"one wakes the first waiter", {{'w', 0}, {'w', 0}, {'1', 0}, {'1', 0}}, "..(1)0.(1)1."},
        {"all wakes every waiter", {{'w', 0}, {'w', 0}, {'w', 0}, {'a', 0}}, "...(3)012."},
        {"a cancelled waiter leaves the list", {{'w', 0}, {'w', 0}, {'c', 0}, {'1', 0}}, "..x0.(1)1."},
        {"a wake-up is not kept for a later waiter", {{'1', 0}, {'w', 0}, {'a', 0}}, "(0)..(1)0."},
        {"cancelled after its wake-up still woken", {{'w', 0}, {'b', 0}}, ".(1)0."},
        {"a wake-up after the cancel goes to the next", {{'w', 0}, {'w', 0}, {'k', 0}}, "..(1)x01."},
        {"a wake-up after the cancel of the last is dropped", {{'w', 0}, {'k', 0}, {'w', 0}, {'1', 0}}, ".(1)x0..(1)1."},
        {"the wake-up of one cancelled goes to nobody else", {{'w', 0}, {'w', 0}, {'b', 0}, {'1', 0}}, "..(1)0.(1)1."},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(run_script<false>(s.steps), s.seen);
        EXPECT_EQ(run_script<true>(s.steps), s.seen);
    }
}

TEST(ThreadSafeWaitList, WakesWaitersOnTheirOwnThreads) {
    constexpr int kThreads = 4;
    constexpr int kWaitersPerThread = 4;
    ThreadSafeWaitList list;
    std::mutex mutex;
    std::atomic<int> woken_on_own_thread{0};

    std::vector<std::unique_ptr<asio::io_context>> ios;
    // One slot per thread, written only by handlers that run there and read after the join, so no
    // lock is needed.
    std::vector<std::exception_ptr> failures(kThreads);
    auto task = [&]() -> asio::awaitable<void> {
        auto own = std::this_thread::get_id();
        std::unique_lock lock(mutex);
        if (!co_await list.wait(lock)) throw std::runtime_error("a wait ended without a wake-up");
        // The id was taken before the wait, so a waiter resumed directly inside notify_all() on
        // the main thread would not be counted.
        if (std::this_thread::get_id() == own) ++woken_on_own_thread;
    };
    for (int t = 0; t < kThreads; ++t) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        for (int k = 0; k < kWaitersPerThread; ++k) {
            asio::co_spawn(*ios.back(), task(), [&failures, t](std::exception_ptr e) {
                if (e) failures[t] = e;
            });
        }
    }
    std::vector<std::thread> threads;
    // The tasks were spawned before this, so run() has work from the start and returns once its
    // own four have ended.
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    size_t notified = 0;
    // Bounds the loop, so a lost waiter fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (notified < kThreads * kWaitersPerThread && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            // Every one that registered is woken; the others come round again.
            notified += list.notify_all();
        }
        std::this_thread::yield();
    }
    // Waiters never woken would keep run() going and the joins below would block for good.
    if (notified < kThreads * kWaitersPerThread)
        for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
    // Each task waits once, so the sum over all rounds is 4 * 4 = 16, however the registrations
    // fell between them.
    EXPECT_EQ(notified, size_t(kThreads * kWaitersPerThread));
    EXPECT_EQ(woken_on_own_thread.load(), kThreads * kWaitersPerThread);
}

}  // namespace
}  // namespace korvane
