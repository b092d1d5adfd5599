#include "proxy/router/geoip_support.hpp"

#include <fmt/format.h>

namespace korvane::proxy::router {

uint64_t now_unix_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string format_duration(std::chrono::nanoseconds d) {
    const double ns = d.count() < 0 ? 0.0 : static_cast<double>(d.count());
    if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.2f}\u00b5s", ns / 1e3);
    return fmt::format("{:.2f}ns", ns);
}

}  // namespace korvane::proxy::router
