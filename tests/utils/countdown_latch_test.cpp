/*
 * Tests waiting on a CountdownLatch until at most a given number of counts remain. LatchWaiter
 * runs one wait as a coroutine on an io_context and keeps its answer, while the tests count down
 * from the same thread or others and poll the io_context to let wake-ups arrive. The latch is
 * declared before the io_context in each test, so it is destroyed after it.
 */
#include "utils/countdown_latch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/task_end.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

// A waiter spawned on `io`; `woken` is set when its wait ends, true or false.
struct LatchWaiter {
    // The coroutine writes to this object through its own pointer, so a waiter must stay in place
    // until its wait has ended or its io_context runs no more.
    LatchWaiter(asio::io_context& io, CountdownLatch& latch, size_t left) {
        asio::co_spawn(io, wait(latch, left),
                       asio::bind_cancellation_slot(cancel.slot(), test::FailOnThrow{"latch waiter"}));
    }
    asio::awaitable<void> wait(CountdownLatch& latch, size_t left) {
        // True means the count came down far enough, false that the wait was cancelled; until
        // either happens, woken stays empty.
        bool w = co_await latch.wait(left);
        woken = w;
    }
    asio::cancellation_signal cancel;
    std::optional<bool> woken;
};

TEST(CountdownLatch, AWaiterGoesOnOnceNoMoreThanItAskedForRemain) {
    struct Case {
        const char* name;
        size_t count, left, count_downs;
        std::optional<bool> woken;  // none: still waiting
        size_t remaining;
    };
    // With 3 counts and left = 2, a single count_down leaves 2 and releases the waiter. In the
    // last case four count_downs on a count of 1 stop at 0, where an unsigned count would
    // otherwise wrap.
    const Case cases[] = {
        {"no tasks: at once", 0, 0, 0, true, 0},
        {"one of three still running", 3, 0, 2, std::nullopt, 1},
        {"all three ended", 3, 0, 3, true, 0},
        {"the first of three to end", 3, 2, 1, true, 2},
        {"none of three ended", 3, 2, 0, std::nullopt, 3},
        {"more ends than tasks stay at zero", 1, 0, 4, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountdownLatch latch(c.count);  // outlives the io_context, which may still hold a waiter
        asio::io_context io(1);
        LatchWaiter waiter(io, latch, c.left);
        // The waiter gets to its wait before the first count_down, so the wake-up path is tested
        // and not just the check on entry.
        io.poll();
        for (size_t i = 0; i < c.count_downs; ++i) latch.count_down();
        io.poll();
        EXPECT_EQ(waiter.woken, c.woken);
        EXPECT_EQ(latch.remaining(), c.remaining);
        // A waiter still waiting would keep run() below from returning, so it is cancelled first.
        if (!waiter.woken) waiter.cancel.emit(asio::cancellation_type::terminal);
        io.run();
    }
}

TEST(CountdownLatch, CountsDownFromSeveralThreads) {
    constexpr size_t kThreads = 4;
    constexpr size_t kEach = 500;
    CountdownLatch latch(kThreads * kEach);
    asio::io_context io(1);
    LatchWaiter waiter(io, latch, 0);
    io.poll();
    // All but the last end on other threads at once; the wake-ups they send find one task left.
    std::vector<std::thread> threads;
    // The first thread does one less: 499 + 3 * 500 = 1999 of 2000.
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&latch, n = t == 0 ? kEach - 1 : kEach] {
            for (size_t i = 0; i < n; ++i) latch.count_down();
        });
    for (auto& t : threads) t.join();
    io.poll();
    EXPECT_FALSE(waiter.woken.has_value());
    EXPECT_EQ(latch.remaining(), 1u);
    std::thread last([&latch] { latch.count_down(); });
    last.join();
    // The time limit turns a lost wake-up into a failed check instead of a hang.
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(waiter.woken, true);
}

TEST(CountdownLatch, ACancelledWaiterLeavesAndTheCountGoesOn) {
    CountdownLatch latch(2);
    asio::io_context io(1);
    LatchWaiter cancelled(io, latch, 0);
    LatchWaiter stays(io, latch, 0);
    io.poll();
    // Both waiters share the latch, but the signal belongs to one of them, so the other must go on
    // waiting.
    cancelled.cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(cancelled.woken, false);
    EXPECT_FALSE(stays.woken.has_value());
    latch.count_down();
    latch.count_down();
    // This wait starts with the count already at 0 and must pass without a further count_down.
    LatchWaiter again(io, latch, 0);
    io.poll();
    EXPECT_EQ(stays.woken, true);
    EXPECT_EQ(again.woken, true);
    EXPECT_EQ(cancelled.woken, false);
}

}  // namespace
}  // namespace korvane
