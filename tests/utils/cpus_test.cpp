#include "utils/cpus.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// The count follows the affinity mask (taskset, cpusets), not the machine's processors.
TEST(UsableCpus, FollowTheAffinityMask) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&saved)));
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    unsigned confined = usable_cpu_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace korvane
