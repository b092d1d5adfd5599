#include "proxy/limit_anchor.hpp"

#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxy/timeout.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/task_end.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> anchor_test_answer() { co_return 7; }

asio::awaitable<int> anchor_test_never() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 1;
}

// Limits on a worker keep its anchor going; they still end what outlasts them, and once none is
// set for a while the anchor stops, so an idle worker is never woken for it.
TEST(LimitAnchor, RunsWhileAWorkerSetsLimitsAndStopsWhenItSetsNone) {
    auto rt = Runtime::build(1).value();
    auto& io = rt->worker(0);
    std::promise<std::pair<std::optional<int>, std::optional<int>>> done;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto in_time = co_await with_timeout(anchor_test_answer(), 10s);
            auto too_late = co_await with_timeout(anchor_test_never(), 20ms);
            done.set_value({in_time, too_late});
        },
        test::FailOnThrow{"limits"});
    auto [in_time, too_late] = done.get_future().get();
    EXPECT_EQ(in_time, 7);
    EXPECT_FALSE(too_late);
    EXPECT_TRUE(detail::limit_anchor_armed(io));
    EXPECT_TRUE(test::eventually_blocking([&] { return !detail::limit_anchor_armed(io); }));
}

// Any other loop is left to run out of work as soon as its limits are done.
TEST(LimitAnchor, ALoopOfItsOwnIsNotAnchored) {
    auto rt = Runtime::build(1).value();
    auto r = test::run_async([](auto) { return with_timeout(anchor_test_answer(), 10s); });
    EXPECT_EQ(r, 7);
    EXPECT_FALSE(detail::limit_anchor_armed(rt->worker(0)));
}

}  // namespace
}  // namespace korvane::proxy
