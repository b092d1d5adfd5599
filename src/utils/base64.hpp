#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane {

// RFC 4648 standard alphabet, "=" padding required, non-zero trailing bits rejected: each value
// has exactly one text.
std::optional<std::vector<uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace korvane
