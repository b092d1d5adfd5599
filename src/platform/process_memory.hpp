#pragma once
// How much memory the own process holds, for the statistics report.

#include <cstdint>
#include <optional>

namespace korvane::platform {

// The resident set (working set) of this process in bytes, or nothing when it cannot be read.
std::optional<uint64_t> process_memory_usage();

}  // namespace korvane::platform
