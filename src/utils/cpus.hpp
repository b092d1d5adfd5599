#pragma once
// The processors this process may run on. Declared here because the runtime sizes itself by it;
// defined by the platform room (platform/linux/cpus.cpp), so the lowest room includes nothing above it.

namespace korvane {

// How many logical processors the process may be scheduled on (its affinity mask, as taskset and
// cpuset cgroups set it); never less than 1. Not the machine's count: a process confined to two
// of eight CPUs gains nothing from eight busy threads.
unsigned usable_cpu_count();

}  // namespace korvane
