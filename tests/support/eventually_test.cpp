/*
 * Checks both waiters against a condition set from another thread and against one that never
 * holds, counting the asks in the second case.
 */
#include "support/eventually.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

TEST(Eventually, SeesAConditionAnotherThreadMakesTrue) {
    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        set = true;
    });
    bool held = run_async([&](auto) { return eventually([&] { return set.load(); }); });
    // Joined before the expectations, so the blocking wait below finds the flag already set and
    // returns at its first ask.
    setter.join();
    EXPECT_TRUE(held);
    EXPECT_TRUE(eventually_blocking([&] { return set.load(); }));
}

// A condition that never holds is asked a bounded number of times, within about its limit.
TEST(Eventually, GivesUpAfterItsLimit) {
    int asked = 0;
    auto start = std::chrono::steady_clock::now();
    bool held = run_async([&](auto) { return eventually([&] { return ++asked < 0; }, 100ms); });
    EXPECT_FALSE(held);
    // 100 ms in 10 ms steps is ten polls, plus the final ask after the loop: at most 11.
    EXPECT_LE(asked, 100ms / kEventuallyStep + 1);
    // Shows that it waited rather than giving up early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    asked = 0;
    EXPECT_FALSE(eventually_blocking([&] { return ++asked < 0; }, 100ms));
    EXPECT_LE(asked, 100ms / kEventuallyStep + 1);
}

}  // namespace
}  // namespace korvane::test
