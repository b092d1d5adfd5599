/*
 * Turns a wall-clock instant into whole Unix seconds; the current time goes through the same
 * conversion, so a clock set before 1970 yields 0 and not a huge unsigned number.
 */
#include "utils/clock.hpp"

#include "utils/log.hpp"

namespace korvane {

namespace {
constexpr std::string_view kLog = "korvane::utils";
}

uint64_t unix_secs_at(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) {
        auto behind = std::chrono::duration_cast<std::chrono::duration<double>>(-since);
        KLOG_ERROR(kLog, "Time went backwards: {}",
                   fmt::format("the clock is {:.6f}s before the Unix epoch", behind.count()));
        return 0;
    }
    // The cast truncates: 1.9 s after the epoch gives 1.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint64_t now_unix_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

}  // namespace korvane
