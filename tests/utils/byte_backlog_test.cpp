/*
 * Drives one ByteBacklog with a limit of 100 through its stages and adds a character to a string
 * after each, so a wrong result shows the stage that failed. The main coroutine and two spawned
 * writers share the backlog and a wake counter, and timer pauses give the writers their turn.
 */
#include "utils/async_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/task_end.hpp"
#include "proxy/timeout.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

TEST(ByteBacklog, WaitsAboveItsLimitUntilWrittenOrClosed) {
    auto steps = test::run_async([](auto ex) -> asio::awaitable<std::string> {
        std::string seen;
        ByteBacklog backlog(100);
        backlog.add(100);
        if (!co_await backlog.wait_for_room()) co_return "a backlog at its limit made a writer wait";
        // 101 is one over the limit, so both writers below must wait.
        backlog.add(1);
        int woken = 0;
        for (int i = 0; i < 2; ++i)
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    if (co_await backlog.wait_for_room()) ++woken;
                },
                test::FailOnThrow{"writer"});
        auto pause = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(ex, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        };
        co_await pause();
        seen += std::to_string(woken);
        backlog.remove(1);  // back at the limit: both go
        co_await pause();
        seen += std::to_string(woken);
        // 100 + 50 is over the limit again, so the timeout ends this wait and "t" is recorded.
        backlog.add(50);
        auto cancelled = co_await proxy::with_timeout(backlog.wait_for_room(), std::chrono::milliseconds(20));
        seen += cancelled ? "!" : "t";
        backlog.close();
        // Closing lets the wait answer true although 150 bytes are still counted.
        seen += co_await backlog.wait_for_room() ? "c" : "?";
        co_return seen;
    });
    EXPECT_EQ(steps, "02tc");
}

}  // namespace
}  // namespace korvane
