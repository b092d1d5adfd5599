#include "proxy/timeout.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/task_end.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<int> limit_test_answer() { co_return 7; }

// Waits an hour unless cancelled; says whether it was.
asio::awaitable<int> limit_test_wait(bool* cancelled) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    *cancelled = ec == asio::error::operation_aborted;
    co_return 1;
}

asio::awaitable<int> limit_test_throw() {
    throw std::runtime_error("thrown");
    co_return 0;
}

// Limits run the same on a loop of the test's own and on a runtime worker, whose limits share
// timers that outlast them.
class WithTimeout : public ::testing::TestWithParam<bool> {
protected:
    template <class Make>
    auto run(Make make) {
        if (!GetParam()) return test::run_async([&](auto) { return make(); });
        auto rt = Runtime::build(1).value();
        using T = typename decltype(make())::value_type;
        std::promise<T> done;
        asio::co_spawn(
            rt->worker(0), [&]() -> asio::awaitable<void> { done.set_value(co_await make()); }, test::FailOnThrow{"limits"});
        return done.get_future().get();
    }
};

TEST_P(WithTimeout, AnOperationInTimeGivesItsValueAndOneTooSlowIsCancelledAndGivesNothing) {
    bool cancelled = false;
    auto [in_time, too_late] = run([&]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
        auto a = co_await with_timeout(limit_test_answer(), 10s);
        auto b = co_await with_timeout(limit_test_wait(&cancelled), 20ms);
        co_return std::pair{a, b};
    });
    EXPECT_EQ(in_time, 7);
    EXPECT_FALSE(too_late);
    EXPECT_TRUE(cancelled);
}

TEST_P(WithTimeout, LimitsOfDifferentLengthsPassEachAtItsOwnTime) {
    // The long limit is set first and one in time is set and done between: the short one still
    // passes first, and the long one no sooner than its length.
    auto order = run([]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto start = Clock::now();
        auto out = std::make_shared<std::vector<int>>();
        auto late = std::make_shared<std::vector<Clock::duration>>();
        auto one = [out, late, start](int id, Clock::duration limit) -> asio::awaitable<void> {
            bool cancelled = false;
            auto r = co_await with_timeout(limit_test_wait(&cancelled), limit);
            if (!r && cancelled) out->push_back(id);
            late->push_back(Clock::now() - start - limit);
        };
        auto done = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
        int left = 2;
        auto end = [&left, done](std::exception_ptr) {
            if (--left == 0) done->cancel();
        };
        asio::co_spawn(ex, one(300, 300ms), end);
        EXPECT_EQ(co_await with_timeout(limit_test_answer(), 50ms), 7);
        asio::co_spawn(ex, one(30, 30ms), end);
        co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
        for (auto d : *late) EXPECT_GE(d, Clock::duration::zero());
        co_return *out;
    });
    EXPECT_EQ(order, (std::vector<int>{30, 300}));
}

TEST_P(WithTimeout, TheCallersCancellationReachesTheOperation) {
    bool cancelled = false;
    bool ended = run([&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal signal;
        asio::steady_timer done(ex, Clock::time_point::max());
        std::optional<std::optional<int>> got;
        asio::co_spawn(ex, with_timeout(limit_test_wait(&cancelled), 1h),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int> r) {
                           if (!e) got = r;
                           done.cancel();
                       }));
        asio::steady_timer pause(ex, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
        signal.emit(asio::cancellation_type::terminal);
        co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return got.has_value();
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(cancelled);
}

TEST_P(WithTimeout, AnOperationThatThrowsGivesNothingOnceItsLimitHasPassed) {
    auto took = run([]() -> asio::awaitable<Clock::duration> {
        auto start = Clock::now();
        auto r = co_await with_timeout(limit_test_throw(), 30ms);
        EXPECT_FALSE(r);
        co_return Clock::now() - start;
    });
    EXPECT_GE(took, 30ms);
}

INSTANTIATE_TEST_SUITE_P(Loops, WithTimeout, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "worker" : "own_loop"; });

// A limit left behind by an operation done in time must not keep a loop from running out of work.
TEST(WithTimeoutLoop, RunsOutOfWorkOnceItsLimitsAreDone) {
    asio::io_context io;
    std::optional<int> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await with_timeout(limit_test_answer(), 1h); },
        test::FailOnThrow{"limit"});
    io.run_for(5s);
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace korvane::proxy
