/*
 * Prints a duration with two decimals in the largest unit it fills, so 1,500,000 ns gives
 * "1.50ms".
 */
#include "proxy/router/geoip_support.hpp"

#include <fmt/format.h>

namespace korvane::proxy::router {

std::string format_duration(std::chrono::nanoseconds d) {
    // A negative duration counts as zero and prints "0.00ns".
    const double ns = d.count() < 0 ? 0.0 : static_cast<double>(d.count());
    if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.2f}\u00b5s", ns / 1e3);
    return fmt::format("{:.2f}ns", ns);
}

}  // namespace korvane::proxy::router
