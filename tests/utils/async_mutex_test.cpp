/*
 * Runs the same scripts of locking, cancelling and releasing against both mutex variants and
 * compares the order in which tasks got the lock. Each script step starts or disturbs a task, then
 * lets the scheduler turn before a dot is written, so the resulting string shows which step caused
 * what. Further tests cover try_lock with the guard's move rules, and many tasks on several
 * threads that hold the lock across a wait.
 */
#include "utils/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

// Starts `task` on `ex`; its end is recorded, a failure kept for the test to rethrow.
template <class Task>
void start(const asio::any_io_executor& ex, Task task, std::exception_ptr& failure, int& ended,
           asio::cancellation_slot slot = {}) {
    // A default slot is not connected to a signal, so tasks started without one cannot be
    // cancelled this way. The handler keeps references, so `failure` and `ended` must outlive the
    // task.
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(slot, [&failure, &ended](std::exception_ptr e) {
                       if (e) failure = e;
                       ++ended;
                   }));
}

// One holder at a time and the waiters in the order they came, a cancelled waiter skipped, for
// both variants: each step is `lock` (a task queues), `cancel` (the `n`-th task goes), `release`
// (the holder lets go) or `k` (the `n`-th task goes, then the holder lets go, before it runs).
template <class Mutex>
std::string run_script(const std::vector<std::pair<char, int>>& script) {
    return test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        Mutex mutex;
        std::string order;
        // One slot per step is enough, since a step starts at most one task and ids count up from
        // 0.
        std::vector<AsyncMutexGuard> held(script.size());
        // A slot refers to its signal, so the signals are held by pointer and keep their address
        // when the vector grows.
        std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
        std::exception_ptr failure;
        int ended = 0;
        int started = 0;
        // Outside the loop: the coroutine reads its captures from this closure.
        auto task = [&](int id) -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            // An empty guard means the wait was cancelled; it is written as "x" and the task's
            // number.
            if (!g) {
                order += "x" + std::to_string(id);
                co_return;
            }
            order += std::to_string(id);
            // The guard outlives the task here: the task ends at once, and the lock stays taken
            // until a later step unlocks this slot. Cancelling the holder therefore finds a
            // finished task.
            held[id] = std::move(g);
        };
        for (auto [step, n] : script) {
            if (step == 'l') {
                cancels.push_back(std::make_unique<asio::cancellation_signal>());
                start(ex, task(started++), failure, ended, cancels.back()->slot());
            } else if (step == 'c') {
                cancels[n]->emit(asio::cancellation_type::terminal);
            } else {
                // No turn of the scheduler lies between this cancel and the unlock below, so the
                // waiter has not yet resumed when the lock is let go.
                if (step == 'k') cancels[n]->emit(asio::cancellation_type::terminal);
                // At most one of these guards is engaged if the mutex works, so the first one
                // found is the holder.
                for (auto& g : held)
                    if (g) {
                        g.unlock();
                        break;
                    }
            }
            co_await test::turn_through_scheduler(3);
            order += ".";
        }
        // Guards that are empty are unlocked as well, which must do nothing. A waiter still queued
        // would now get the lock and add its number after the last dot.
        for (auto& g : held) g.unlock();
        co_await test::turn_through_scheduler(3);
        if (failure) std::rethrow_exception(failure);
        // This text equals none of the expected orders, so the comparison fails and prints the
        // cause.
        if (ended != started) co_return "a waiter never ended";
        co_return order;
    });
}

struct Script {
    const char* name;
    // The number matters for 'c' and 'k' only, where it is the task's id; 'l' and 'r' ignore it.
    std::vector<std::pair<char, int>> steps;
    const char* order;
};

const std::vector<Script>& scripts() {
    // Reading "0...x1.2.": task 0 gets the lock, tasks 1 and 2 queue silently, the cancel ends
    // task 1, and the release passes the lock to task 2.
    static const std::vector<Script> all{
        {"first comes gets it at once", {{'l', 0}}, "0."},
        {"waiters in the order they came",
         {{'l', 0}, {'l', 0}, {'l', 0}, {'r', 0}, {'r', 0}},
         "0...1.2."},
        {"a cancelled waiter leaves the queue without the lock",
         {{'l', 0}, {'l', 0}, {'l', 0}, {'c', 1}, {'r', 0}},
         "0...x1.2."},
        {"cancelling the holder's task changes nothing", {{'l', 0}, {'l', 0}, {'c', 0}, {'r', 0}}, "0...1."},
        {"a free lock after the last holder", {{'l', 0}, {'r', 0}, {'l', 0}}, "0..1."},
        {"handed to a waiter cancelled first, the lock goes on", {{'l', 0}, {'l', 0}, {'l', 0}, {'k', 1}}, "0...x12."},
        {"handed to the last waiter cancelled first, the lock is free",
         {{'l', 0}, {'l', 0}, {'k', 1}, {'l', 0}},
         "0..x1.2."},
    };
    return all;
}

TEST(AsyncMutex, TakesTurnsInOrderOfComing) {
    for (const auto& s : scripts()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(run_script<AsyncMutex>(s.steps), s.order);
        EXPECT_EQ(run_script<ThreadSafeAsyncMutex>(s.steps), s.order);
    }
}

TEST(AsyncMutex, TryLockNeverWaits) {
    AsyncMutex strand;
    auto a = strand.try_lock();
    EXPECT_TRUE(a);
    EXPECT_FALSE(strand.try_lock());
    a.unlock();
    // The temporary guard lets go at the end of the statement.
    EXPECT_TRUE(strand.try_lock());

    ThreadSafeAsyncMutex shared;
    auto b = shared.try_lock();
    EXPECT_TRUE(b);
    EXPECT_FALSE(shared.try_lock());
    AsyncMutexGuard moved = std::move(b);
    // Moving empties the source but does not release the lock, as the failing try_lock below
    // shows.
    EXPECT_FALSE(b);
    EXPECT_FALSE(shared.try_lock());
    // Assigning over an engaged guard releases what it held.
    moved = AsyncMutexGuard();
    EXPECT_TRUE(shared.try_lock());
}

TEST(ThreadSafeAsyncMutex, HoldsOneTaskAtATimeAcrossThreadsAndWaits) {
    constexpr int kThreads = 4;
    constexpr int kTasksPerThread = 8;
    constexpr int kRounds = 20;
    ThreadSafeAsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int count = 0;  // touched by the holder only

    std::vector<std::unique_ptr<asio::io_context>> ios;
    // Each thread writes only its own two elements, so they need no lock; the sizes are fixed up
    // front to keep the references valid.
    std::vector<std::exception_ptr> failures(kThreads);
    std::vector<int> ended(kThreads, 0);
    auto task = [&]() -> asio::awaitable<void> {
        for (int r = 0; r < kRounds; ++r) {
            auto g = co_await mutex.lock();
            if (!g) throw std::runtime_error("a lock wait ended without the lock");
            // fetch_add returns the earlier value, so anything but 0 means another task was
            // inside.
            if (inside.fetch_add(1) != 0) overlapped = true;
            // The read and the write lie on either side of a suspension, so a second holder would
            // make an update go missing from the total.
            int seen = count;
            co_await test::turn_through_scheduler();  // held across a wait
            count = seen + 1;
            inside.fetch_sub(1);
        }
    };
    for (int t = 0; t < kThreads; ++t) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        for (int k = 0; k < kTasksPerThread; ++k) {
            start(ios.back()->get_executor(), task(), failures[t], ended[t]);
        }
    }
    std::vector<std::thread> threads;
    // run() returns when its context has no work left; if that came too early for a queued waiter,
    // `ended` would fall short.
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        if (failures[t]) std::rethrow_exception(failures[t]);
        EXPECT_EQ(ended[t], kTasksPerThread);
    }
    EXPECT_FALSE(overlapped);
    // 4 threads with 8 tasks of 20 rounds make 640.
    EXPECT_EQ(count, kThreads * kTasksPerThread * kRounds);
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace korvane
