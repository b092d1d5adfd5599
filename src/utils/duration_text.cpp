/*
 * Picks the unit by integer comparison before any rounding, so 999'999 ns stays in microseconds
 * and shows as 1000.00.
 */
#include "utils/duration_text.hpp"

#include <fmt/format.h>

namespace korvane {

std::string format_duration(std::chrono::nanoseconds d) {
    // A negative span is shown as 0.00ns.
    auto ns = d.count() < 0 ? 0 : d.count();
    if (ns >= 1'000'000'000) return fmt::format("{:.2f}s", static_cast<double>(ns) / 1e9);
    if (ns >= 1'000'000) return fmt::format("{:.2f}ms", static_cast<double>(ns) / 1e6);
    if (ns >= 1'000) return fmt::format("{:.2f}\u00b5s", static_cast<double>(ns) / 1e3);
    return fmt::format("{:.2f}ns", static_cast<double>(ns));
}

}  // namespace korvane
