/*
 * Checks that FailOnThrow turns an escaped exception into a test failure, on the test's own thread
 * or another, and lets a cancelled end pass.
 */
#include "support/task_end.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace korvane::test {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> throwing_task() {
    throw std::runtime_error("boom");
    // Never reached, but a co_return makes this a coroutine, so the exception goes to the
    // completion handler and not to the caller.
    co_return 0;
}

asio::awaitable<void> aborted_task() {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
}

void spawn_and_run_throwing_task() {
    asio::io_context io;
    asio::co_spawn(io, throwing_task(), FailOnThrow{"helper"});
    io.run();
}

TEST(FailOnThrow, AnExceptionThatEscapesASpawnedTaskFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(spawn_and_run_throwing_task(), "helper task ended with an exception: boom");
}

TEST(FailOnThrow, ATaskOnAnotherThreadFailsTheTestToo) {
    // The plain macro sees failures of the calling thread only; the join makes sure the failure is
    // recorded before the check.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread(spawn_and_run_throwing_task).join(),
                                           "helper task ended with an exception: boom");
}

TEST(FailOnThrow, ACancelledEndIsNoFailure) {
    asio::io_context io;
    asio::co_spawn(io, aborted_task(), FailOnThrow{"aborted"});
    io.run();
}

}  // namespace
}  // namespace korvane::test
