#include "utils/async_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/task_end.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

// Writes what each of its waits answered, "w" woken and "x" cancelled.
asio::awaitable<void> db_waiter(Doorbell& bell, std::string& log, int waits) {
    for (int i = 0; i < waits; ++i) {
        const bool woken = co_await bell.wait();
        log += woken ? "w" : "x";
    }
}

// A ring with nobody waiting is kept for the next wait, once; `ring` wakes through the
// scheduler and `ring_here` runs a waiter on the ringer's executor before it returns, on a plain
// io_context and on a strand alike.
TEST(Doorbell, RingsAreKeptAndRingHereRunsTheWaiterAtOnce) {
    for (bool on_strand : {false, true}) {
        std::string seen = test::run_async([&](auto io) -> asio::awaitable<std::string> {
            asio::any_io_executor ex = io;
            if (on_strand) ex = asio::make_strand(io);
            Doorbell bell;
            std::string log;
            bell.ring();
            bell.ring();
            co_await asio::co_spawn(ex, db_waiter(bell, log, 1), asio::use_awaitable);  // the kept ring
            std::string out = log + "|";
            asio::co_spawn(ex, db_waiter(bell, log, 2), test::FailOnThrow{"waiter"});
            co_await asio::co_spawn(ex, test::turn_through_scheduler(3), asio::use_awaitable);
            bell.ring();
            out += log + "|";  // not yet: through the scheduler
            co_await asio::co_spawn(ex, test::turn_through_scheduler(3), asio::use_awaitable);
            out += log + "|";
            co_await asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    bell.ring_here();
                    out += log;  // already run
                    co_return;
                },
                asio::use_awaitable);
            co_return out;
        });
        EXPECT_EQ(seen, "w|w|ww|www") << on_strand;
    }
}

// From a thread that does not run the waiter's executor, `ring_here` wakes it on its own thread,
// as `ring` does.
TEST(Doorbell, RingHereFromAnotherThreadWakesTheWaiterOnItsOwn) {
    asio::io_context io(1);
    Doorbell bell;
    std::string log;
    std::thread::id woke_on;
    std::atomic<bool> woken{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await db_waiter(bell, log, 1);
            woke_on = std::this_thread::get_id();
            woken = true;
        },
        test::FailOnThrow{"waiter"});
    std::thread runner([&] { io.run(); });
    const std::thread::id runner_id = runner.get_id();
    for (int i = 0; i < 2000 && !woken; ++i) {
        bell.ring_here();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runner.join();
    EXPECT_EQ(log, "w");
    EXPECT_EQ(woke_on, runner_id);
}

// A cancelled wait answers false, and a ring after it is kept for the next wait.
TEST(Doorbell, ACancelledWaitLeavesAndALaterRingIsKept) {
    std::string seen = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        Doorbell bell;
        std::string log;
        asio::cancellation_signal cancel;
        asio::co_spawn(ex, db_waiter(bell, log, 1),
                       asio::bind_cancellation_slot(cancel.slot(), test::FailOnThrow{"waiter"}));
        co_await test::turn_through_scheduler(3);
        cancel.emit(asio::cancellation_type::terminal);
        co_await test::turn_through_scheduler(3);
        bell.ring();
        co_await db_waiter(bell, log, 1);
        co_return log;
    });
    EXPECT_EQ(seen, "xw");
}

// The io_context's end destroys a task still waiting, with what its frame holds, as it does one
// waiting on a channel: the bell keeps nothing of it.
TEST(Doorbell, AWaiterStillWaitingWhenItsIoContextEndsIsDestroyed) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    Doorbell bell;
    {
        asio::io_context io(1);
        asio::co_spawn(
            io,
            [&bell, held = std::move(held)]() -> asio::awaitable<void> { co_await bell.wait(); },
            test::FailOnThrow{"waiter"});
        for (int i = 0; i < 5; ++i) io.poll();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    bell.ring();  // nobody waits: kept, and nothing of the ended io_context is touched
}

}  // namespace
}  // namespace korvane
