#pragma once
// Elapsed times as the log lines show them: two decimals and the largest unit that is at least
// one ("12.35ms", "1.20s", "29.00s").

#include <chrono>
#include <string>

namespace korvane {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace korvane
