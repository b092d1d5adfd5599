#pragma once
// UTF-8 decoding shared by the configuration reader and its messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::config {

// Length of the well-formed UTF-8 sequence starting at `s[i]`, its code point in `cp`;
// 0 when the bytes there are not UTF-8 (overlong forms and surrogates included).
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp);

bool valid_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t cp);

}  // namespace korvane::config
