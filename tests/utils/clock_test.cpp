/*
 * Checks whole Unix seconds at fixed instants around the epoch.
 */
#include "utils/clock.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono;

TEST(UnixSeconds, WholeSecondsAndZeroBeforeTheEpoch) {
    system_clock::time_point epoch{};
    // 1700 ms is cut down to 1.
    EXPECT_EQ(unix_secs_at(epoch + milliseconds(1700)), 1u);
    EXPECT_EQ(unix_secs_at(epoch), 0u);
    // A negative count gives 0 instead of wrapping around.
    EXPECT_EQ(unix_secs_at(epoch - seconds(5)), 0u);
    EXPECT_GT(now_unix_secs(), 1'600'000'000u);
}

}  // namespace
}  // namespace korvane
