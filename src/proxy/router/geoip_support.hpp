#pragma once
// Stand-ins for the clock and elapsed-time helpers of the proxy core and the DNS subsystem,
// until those are part of this build.

#include <chrono>
#include <cstdint>
#include <string>

namespace korvane::proxy::router {

uint64_t now_unix_secs();
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace korvane::proxy::router
