#pragma once
// Wall-clock seconds for expiry stamps and connection records.

#include <chrono>
#include <cstdint>

namespace korvane {

// Whole seconds since the Unix epoch; 0 (with an ERROR line) when the clock is before it.
uint64_t now_unix_secs();

// The same reading for a given instant.
uint64_t unix_secs_at(std::chrono::system_clock::time_point t);

}  // namespace korvane
