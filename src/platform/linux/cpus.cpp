/*
 * Counts the CPUs the calling thread may run on.
 */
#include "utils/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace korvane {

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // Reached when the affinity mask cannot be read; hardware_concurrency may answer 0, hence the
    // floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace korvane
