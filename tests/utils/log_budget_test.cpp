// The budget of lines an outside sender can provoke: a burst per interval, then silence counted and
// told once with the next line written.

#include "utils/log_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(LogBudget, ABurstPerIntervalThenTheCountLeftOutOnce) {
    LogBudget budget(3, 1s);
    const LogBudget::Clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;
        const char* want;  // "write", "hold" or "write after N"
    };
    const Step steps[] = {
        {0ms, "write"}, {1ms, "write"}, {2ms, "write"},
        {3ms, "hold"}, {500ms, "hold"}, {999ms, "hold"},
        // A new interval: its first line tells how many the last one left out, once.
        {1000ms, "write after 3"}, {1001ms, "write"}, {1002ms, "write"}, {1003ms, "hold"},
        // A long quiet spell: the one held is told with the next line, however late.
        {9000ms, "write after 1"}, {9001ms, "write"},
    };
    for (const auto& s : steps) {
        auto pass = budget.take(t0 + s.at);
        std::string got = !pass.write ? "hold" : pass.left_out ? "write after " + std::to_string(pass.left_out) : "write";
        EXPECT_EQ(got, s.want) << "at " << s.at.count() << " ms";
    }
}

TEST(LogBudget, LinesHeldAreToldOnceWhenAskedFor) {
    LogBudget budget(1, 1s);
    const LogBudget::Clock::time_point t0{};
    EXPECT_TRUE(budget.take(t0).write);
    EXPECT_FALSE(budget.take(t0 + 1ms).write);
    EXPECT_FALSE(budget.take(t0 + 2ms).write);
    EXPECT_EQ(budget.take_held(), 2u);
    EXPECT_EQ(budget.take_held(), 0u);
    // Told already: the next interval's first line comes alone.
    auto pass = budget.take(t0 + 1500ms);
    EXPECT_TRUE(pass.write);
    EXPECT_EQ(pass.left_out, 0u);
}

}  // namespace
}  // namespace korvane
