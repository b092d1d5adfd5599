/*
 * Checks, in a child process with its own network namespace, that stopping the network monitor
 * logs its abort message once however often it is repeated, and logs nothing before a start. The
 * exit code tells which step failed.
 */
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "net/default_interface.hpp"
#include "utils/runtime.hpp"

namespace korvane::net {
namespace {

// In a private network namespace, so that the watcher follows nothing of the machine.
void stop_the_monitor_before_and_after_its_start() {
    if (unshare(CLONE_NEWNET) != 0) std::_Exit(3);
    test::LogCapture log;
    stop_network_monitor();
    if (!log.lines().empty()) std::_Exit(4);
    auto rt = Runtime::build(2).value();
    start_interface_monitor();
    stop_network_monitor();
    stop_network_monitor();
    // Two stops followed the start, so the second one must have stayed silent.
    if (log.count("Network monitor task aborted.") != 1) std::_Exit(5);
    std::_Exit(0);
}

TEST(NetworkMonitorDeathTest, StoppingAbortsTheWatcherOnceAndIsQuietOtherwise) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_the_monitor_before_and_after_its_start(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::net
