#include "proxy/cancel_signal.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"
#include "support/task_end.hpp"

// A namespace of its own: test files share translation units.
namespace korvane::proxy::cancel_signal_tests {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(CancelSignal, WaitOnAFiredSignalCompletesAtOnce) {
    CancelSignal s;
    s.cancel();
    s.cancel();  // a second cancel changes nothing
    const bool finished = test::run_async([&](auto) -> asio::awaitable<bool> {
        co_await s.wait();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(CancelSignal, OneCancelFromAnotherThreadWakesEveryWaiterOnEveryCopy) {
    CancelSignal s;
    asio::io_context io;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        CancelSignal copy = s;
        asio::co_spawn(io, [copy, &woken]() -> asio::awaitable<void> {
            co_await copy.wait();
            ++woken;
        }, test::FailOnThrow{"waiter"});
    }
    io.run_one();  // let the waiters register before the cancel arrives
    std::thread([s] { s.cancel(); }).join();
    io.run();
    EXPECT_EQ(woken, 3);
}

TEST(CancelSignal, ACancelRacingAWaitIsNeverLost) {
    // The cancel lands before, during or after the waiter's registration; every wait must end.
    for (int round = 0; round < 300; ++round) {
        CancelSignal s;
        asio::io_context io;
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await s.wait();
            done = true;
        }, test::FailOnThrow{"waiter"});
        std::thread canceller([s] { s.cancel(); });
        io.run();
        canceller.join();
        ASSERT_TRUE(done) << "round " << round;
    }
}

TEST(CancelSignal, AnAbandonedWaitLeavesTheSignalWorking) {
    CancelSignal s;
    auto first = test::run_async([&](auto ex) -> asio::awaitable<size_t> {
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        auto r = co_await (s.wait() || t.async_wait(asio::use_awaitable));
        co_return r.index();
    });
    EXPECT_EQ(first, 1u);  // the timer won; the wait was dropped
    EXPECT_FALSE(s.is_cancelled());
    s.cancel();
    const bool finished = test::run_async([&](auto) -> asio::awaitable<bool> {
        co_await s.wait();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(CancelSignal, HooksRunOnceWhileSubscribedAndNeverAfterTheSubscriptionIsDropped) {
    CancelSignal s;
    int before = 0, dropped = 0, after = 0;
    auto kept = s.on_fire([&] { ++before; });
    { auto gone = s.on_fire([&] { ++dropped; }); }
    std::thread other([&] { s.cancel(); });
    other.join();
    s.cancel();
    // A hook on a fired signal runs at once, inside on_fire.
    auto late = s.on_fire([&] { ++after; });
    EXPECT_EQ(before, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(after, 1);
}

// Hooks racing a cancel from another thread: each runs exactly once, whichever side gets there first.
TEST(CancelSignal, AHookRacingACancelRunsExactlyOnce) {
    for (int round = 0; round < 200; ++round) {
        CancelSignal s;
        std::atomic<int> runs{0};
        std::thread other([&] { s.cancel(); });
        auto sub = s.on_fire([&] { ++runs; });
        other.join();
        ASSERT_EQ(runs.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace korvane::proxy::cancel_signal_tests
