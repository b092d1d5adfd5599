#include "utils/shutdown.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "utils/log_pipeline.hpp"
#include "utils/runtime.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records, in order, when each task's guard ran.
struct Journal {
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
};

struct Guard {
    Journal* journal;
    std::string name;
    ~Guard() { journal->add(name + " released"); }
};

asio::awaitable<void> sleeper(Journal* j, std::string name, std::atomic<int>* started) {
    Guard g{j, name};
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    ++*started;
    co_await t.async_wait(asio::use_awaitable);
    j->add(name + " woke");  // never reached: shutdown cancels the wait
}

asio::awaitable<void> finishes_at_once() { co_return; }

asio::awaitable<void> faults() {
    throw std::runtime_error("boom");
    co_return;
}

class TrackedTasks : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = std::move(Runtime::build(2)).value(); }
    void TearDown() override { runtime_.reset(); }

    void abort_all() {
        auto f = asio::co_spawn(runtime_->io(), abort_tracked_tasks(), asio::use_future);
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        f.get();
    }

    std::unique_ptr<Runtime> runtime_;
};

TEST_F(TrackedTasks, ShutdownCancelsEveryTaskAndRunsItsGuardsBeforeReturning) {
    Journal journal;
    std::atomic<int> started{0};
    spawn_tracked(sleeper(&journal, "a", &started));
    spawn_tracked(sleeper(&journal, "b", &started));
    test::eventually_blocking([&] { return started == 2; });
    ASSERT_EQ(started, 2);
    EXPECT_EQ(tracked_task_count(), 2u);

    abort_all();

    std::lock_guard lock(journal.m);
    EXPECT_EQ(journal.events.size(), 2u);
    for (const auto& e : journal.events) EXPECT_NE(e.find("released"), std::string::npos);
    EXPECT_EQ(tracked_task_count(), 0u);
}

TEST_F(TrackedTasks, FinishedAndFaultedTasksDoNotStopTheShutdown) {
    test::LogCapture capture;
    Journal journal;
    std::atomic<int> started{0};
    spawn_tracked(finishes_at_once());
    spawn_tracked(faults());
    spawn_tracked(sleeper(&journal, "c", &started));
    test::eventually_blocking([&] { return started == 1; });
    abort_all();
    std::lock_guard lock(journal.m);
    EXPECT_EQ(journal.events, std::vector<std::string>{"c released"});
    // The fault is reported, not lost.
    EXPECT_EQ(capture.count("tracked task ended with an exception: boom"), 1u);
}

TEST_F(TrackedTasks, AbortingAnEmptyListSignalsNoHandleAndReturnsAtOnce) {
    test::LogCapture capture;
    abort_all();
    EXPECT_EQ(capture.count("signal 0 handles to close"), 1u);
    EXPECT_EQ(tracked_task_count(), 0u);

    // Once emptied, the list stays empty: a second shutdown finds nothing either.
    abort_all();
    EXPECT_EQ(capture.count("signal 0 handles to close"), 2u);
}

// A console that marks what it writes, on standard error, so that one stream shows both roads.
struct MarkedConsole final : log::LogSink {
    Result<std::size_t> write(std::string_view bytes) override {
        std::fprintf(stderr, "console: %.*s", static_cast<int>(bytes.size()), bytes.data());
        return bytes.size();
    }
    void flush() override {}
};

// How the log is set up in the child before the fatal line: nothing, or a filter with or
// without a console copy, which is or is not where standard error goes.
void fatal_exit_under(const char* filter, bool console, bool console_on_stderr) {
    if (filter != nullptr) {
        log::PipelineConfig config;
        config.filter = log::Filter::parse(filter).value();
        if (console) config.console = std::make_unique<MarkedConsole>();
        config.console_on_stderr = console_on_stderr;
        // Kept: the process ends without unwinding.
        static log::WriterHandle kept;
        kept = log::install(std::move(config));
    }
    KLOG_FATAL("korvane::utils::shutdown_test", "gone for good: {}", 7);
}

TEST(FatalExit, TheLineReachesStandardErrorUnlessTheConsoleShowsItThere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ::testing::ContainsRegex;
    using ::testing::Not;
    const auto bare = ContainsRegex("(^|\n)ERROR tests/utils/shutdown_test.cpp:[0-9]+: gone for good: 7\n");
    const auto on_console = ContainsRegex("console: ERROR tests/utils/shutdown_test.cpp:[0-9]+: gone for good: 7\n");
    struct Case {
        const char* filter;  // nullptr: the log was never set up
        bool console;
        bool console_on_stderr;
        bool bare_line;
    };
    const Case cases[] = {
        {nullptr, false, false, true},
        {"trace", false, false, true},  // a log file alone: the console shows nothing
        {"off", true, true, true},
        {"korvane::utils=off,error", true, true, true},
        {"error", true, false, true},  // shown on a standard output apart from standard error
        {"error", true, true, false},  // shown where standard error goes, so not twice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.filter ? c.filter : "(no log)") << " console=" << c.console
                                          << " on stderr=" << c.console_on_stderr);
        if (c.bare_line) {
            EXPECT_EXIT(fatal_exit_under(c.filter, c.console, c.console_on_stderr), ::testing::ExitedWithCode(1), bare);
        } else {
            EXPECT_EXIT(fatal_exit_under(c.filter, c.console, c.console_on_stderr), ::testing::ExitedWithCode(1),
                        ::testing::AllOf(on_console, Not(bare)));
        }
    }
}

// Lines that wait in a gather when the fatal line comes go out before it, in order: the
// process ends without unwinding, so nothing else writes them.
void fatal_exit_after_queued_lines() {
    log::PipelineConfig config;
    config.filter = log::Filter::parse("info").value();
    config.console = std::make_unique<MarkedConsole>();
    config.console_on_stderr = true;
    config.gather = std::chrono::minutes(1);
    static log::WriterHandle kept;
    kept = log::install(std::move(config));
    for (int i = 0; i < 3; ++i) KLOG_INFO("korvane::utils::shutdown_test", "queued {}", i);
    KLOG_FATAL("korvane::utils::shutdown_test", "gone for good: {}", 7);
}

TEST(FatalExit, LinesQueuedBeforeItAreWrittenFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal_exit_after_queued_lines(), ::testing::ExitedWithCode(1),
                ::testing::ContainsRegex("console:  INFO [^\n]*: queued 0\n INFO [^\n]*: queued 1\n INFO [^\n]*: "
                                         "queued 2\nERROR [^\n]*: gone for good: 7\n"));
}

}  // namespace
}  // namespace korvane
