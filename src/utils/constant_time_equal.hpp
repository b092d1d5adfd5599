#pragma once
// Equality of a secret and what a peer sent, in time that tells the peer nothing about the secret.

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane {

// The time taken follows the length of `given` (the peer's bytes) alone: neither where the two
// differ nor the length of `expected` shows in it. Neither is read past its end.
bool constant_time_equal(std::span<const uint8_t> given, std::span<const uint8_t> expected);
bool constant_time_equal(std::string_view given, std::string_view expected);

}  // namespace korvane
