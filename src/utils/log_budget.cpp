/*
 * Grants or holds back log lines, interval by interval, under one mutex.
 */
#include "utils/log_budget.hpp"

#include <utility>

namespace korvane {

LogBudget::Pass LogBudget::take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!running_ || now - started_ >= interval_) {
        running_ = true;
        started_ = now;
        // held_ is not reset here, so the first pass of the new interval can report it.
        written_ = 0;
    }
    if (written_ >= burst_) {
        ++held_;
        return {};
    }
    ++written_;
    Pass pass{.write = true, .left_out = held_};
    held_ = 0;
    return pass;
}

uint64_t LogBudget::take_held() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, 0);
}

}  // namespace korvane
