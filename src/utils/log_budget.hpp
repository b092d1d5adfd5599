#pragma once
// A budget for log lines that a sender outside can provoke at any rate (a flood of junk packets):
// at most `burst` lines in each interval; the rest are counted, and the first line written after
// them is preceded by one that tells how many were left out, or the caller tells them when the
// interval is over (take_held). Thread-safe; the clock is the caller's, so that a test can drive
// it.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace korvane {

class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    LogBudget(unsigned burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

    struct Pass {
        bool write = false;     // the line may go out
        uint64_t left_out = 0;  // lines held back before it, to be told first (only when `write`)
    };
    Pass take(Clock::time_point now);
    // The lines held back and not told yet, which count as told now.
    uint64_t take_held();

    Clock::duration interval() const { return interval_; }

private:
    const unsigned burst_;
    const Clock::duration interval_;
    std::mutex mutex_;
    Clock::time_point started_{};
    bool running_ = false;
    unsigned written_ = 0;
    uint64_t held_ = 0;
};

}  // namespace korvane
