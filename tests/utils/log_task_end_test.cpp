/*
 * Spawns five coroutines on one io_context, each with a LogTaskEnd as its completion handler, and
 * compares the captured log lines with how each task ended. Three end in an ordinary exception and
 * must log, while one returns and one unwinds with operation_aborted, and both must stay silent.
 * Nothing runs until io.run(), which returns on this thread once all five are done, so the lines
 * are complete when read.
 */
#include "utils/log_task_end.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTaskEndLog = "korvane::utils::log_task_end_test";

// The unreachable co_return makes this a coroutine. Without it the throw would happen while
// co_spawn's arguments are evaluated, not inside the task.
asio::awaitable<void> task_end_throws_runtime_error() {
    throw std::runtime_error("boom");
    co_return;
}

asio::awaitable<std::optional<int>> task_end_throws_with_a_result() {
    throw std::logic_error("bad state");
    co_return 1;
}

asio::awaitable<void> task_end_throws_a_non_exception() {
    throw 7;
    co_return;
}

asio::awaitable<std::optional<int>> task_end_returns() { co_return 3; }

asio::awaitable<void> task_end_unwinds_on_cancellation() {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
}

TEST(LogTaskEnd, AnEscapingExceptionIsLoggedWithTheTaskNameButNotItsCancellation) {
    test::LogCapture capture;
    asio::io_context io;
    asio::co_spawn(io, task_end_throws_runtime_error(), LogTaskEnd{kTaskEndLog, "connection"});
    asio::co_spawn(io, task_end_throws_with_a_result(), LogTaskEnd{kTaskEndLog, "probe"});
    asio::co_spawn(io, task_end_throws_a_non_exception(), LogTaskEnd{kTaskEndLog, "odd"});
    asio::co_spawn(io, task_end_returns(), LogTaskEnd{kTaskEndLog, "quiet"});
    asio::co_spawn(io, task_end_unwinds_on_cancellation(), LogTaskEnd{kTaskEndLog, "cancelled"});
    io.run();

    auto lines = capture.lines();
    // Five tasks give three lines: the void and the optional<int> results both go through
    // LogTaskEnd.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("ERROR ")) << line;
    EXPECT_EQ(capture.count("connection task ended with an exception: boom"), 1u);
    EXPECT_EQ(capture.count("probe task ended with an exception: bad state"), 1u);
    EXPECT_EQ(capture.count("odd task ended with an exception: an exception of unknown type"), 1u);
    EXPECT_EQ(capture.count("quiet"), 0u);
    EXPECT_EQ(capture.count("cancelled"), 0u);
}

}  // namespace
}  // namespace korvane
