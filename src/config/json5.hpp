#pragma once
// JSON5 text to a generic JSON value.
//
// Integers become signed 64-bit values (hexadecimal ones fit 32 unsigned bits), other
// numbers doubles, NaN and the infinities null; of a key written twice the last wins.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.hpp"

namespace korvane::config::json5 {

// Arrays and objects nested deeper than this are a parse error.
inline constexpr int kMaxDepth = 128;

// `text` must be UTF-8. A syntax error names the line and column, shows the line and
// says what was expected; a number that cannot be held fails with "error parsing ...".
Result<nlohmann::json> parse(std::string_view text);

}  // namespace korvane::config::json5
