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
#include <gtest/gtest.h>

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
    for (int i = 0; i < 500 && started < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(started, 2);
    EXPECT_EQ(tracked_task_count(), 2u);

    abort_all();

    std::lock_guard lock(journal.m);
    EXPECT_EQ(journal.events.size(), 2u);
    for (const auto& e : journal.events) EXPECT_NE(e.find("released"), std::string::npos);
    EXPECT_EQ(tracked_task_count(), 0u);
}

TEST_F(TrackedTasks, FinishedAndFaultedTasksDoNotStopTheShutdown) {
    Journal journal;
    std::atomic<int> started{0};
    spawn_tracked(finishes_at_once());
    spawn_tracked(faults());
    spawn_tracked(sleeper(&journal, "c", &started));
    for (int i = 0; i < 500 && started < 1; ++i) std::this_thread::sleep_for(10ms);
    abort_all();
    std::lock_guard lock(journal.m);
    EXPECT_EQ(journal.events, std::vector<std::string>{"c released"});
}

TEST_F(TrackedTasks, AbortingAnEmptyListReturnsAtOnce) { abort_all(); }

}  // namespace
}  // namespace korvane
