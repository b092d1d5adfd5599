#include "platform/console.hpp"

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/signals.hpp"

namespace korvane::platform {
namespace {

// In a child: standard output becomes a pipe whose reader has gone, then one line is written.
// Exit code 0 when the write failed with the broken pipe and the process lived on.
void write_to_a_pipe_whose_reader_has_gone(bool ignore) {
    if (ignore) {
        ignore_broken_pipe();
    } else {
        std::signal(SIGPIPE, SIG_DFL);  // whatever the test runner left us
    }
    int ends[2];
    if (::pipe(ends) != 0) std::_Exit(2);
    ::close(ends[0]);
    if (::dup2(ends[1], STDOUT_FILENO) < 0) std::_Exit(3);
    auto written = write_stdout("a line nobody reads\n");
    std::_Exit(!written.ok() && written.error().one_line() == "Broken pipe (os error 32)" ? 0 : 4);
}

TEST(ConsoleWrite, AReaderThatHasGoneIsAnErrorOnceBrokenPipesAreIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_to_a_pipe_whose_reader_has_gone(true), ::testing::ExitedWithCode(0), "");
    // What ignoring guards against: by default the write ends the process.
    EXPECT_EXIT(write_to_a_pipe_whose_reader_has_gone(false), ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace korvane::platform
