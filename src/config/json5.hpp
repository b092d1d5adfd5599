#pragma once
// JSON5 text to a generic JSON value.
//
// Integers become signed 64-bit values (hexadecimal ones fit 32 unsigned bits), other
// numbers doubles, NaN and the infinities null; of a key written twice the last wins.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.hpp"

namespace korvane::config::json5 {

// Arrays and objects nested deeper than this are a parse error.
inline constexpr int kMaxDepth = 128;

// A key written twice in one object: the later value is the one kept.
struct DuplicateKey {
    std::string object;  // key path of the object, in the form of the record reader's paths ("." the top)
    std::string key;
    size_t first_line = 0, first_column = 0;  // where the dropped one is written
    size_t later_line = 0, later_column = 0;
};

// `text` must be UTF-8. A syntax error names the line and column, shows the line and
// says what was expected; a number that cannot be held fails with "error parsing ...".
// Keys written twice are handed to `duplicates` when given.
Result<nlohmann::json> parse(std::string_view text, std::vector<DuplicateKey>* duplicates = nullptr);

}  // namespace korvane::config::json5
