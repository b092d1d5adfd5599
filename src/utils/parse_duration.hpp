#pragma once
// Duration texts of the configuration: a whole number followed by "ms", "s", "m" or "h",
// or a bare number of seconds ("48h", "90m", "1500ms", "60").

#include <chrono>
#include <string_view>

namespace korvane {

// Zero for every text outside that grammar (fractions, signs other than one leading "+",
// other units, upper-case units); never fails. Values beyond the range saturate.
std::chrono::milliseconds parse_duration(std::string_view text);

}  // namespace korvane
