#pragma once
// UTF-8, decoded strictly (no overlong forms, surrogates or code points above U+10FFFF) for the
// configuration, the address codecs and the API, with one lossy rule for text that must be shown.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Length of the well-formed sequence starting at `s[i]`, its code point in `cp`; 0 when the bytes
// there are not UTF-8.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp);

bool valid_utf8(std::string_view s);

// Where validation fails: "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}" (the input ends inside a sequence); nothing when valid.
std::optional<std::string> utf8_error(std::string_view s);

// The text with each maximal invalid part (the longest start of a sequence that could still have
// been valid, else one byte) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

inline std::string_view utf8_bytes(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::optional<std::string> utf8_error(std::span<const uint8_t> b) { return utf8_error(utf8_bytes(b)); }
inline std::string utf8_lossy(std::span<const uint8_t> b) { return utf8_lossy(utf8_bytes(b)); }

void append_utf8(std::string& out, char32_t cp);

// Cuts valid UTF-8 text to at most `max_bytes`, at a character boundary.
void utf8_truncate(std::string& text, size_t max_bytes);

}  // namespace korvane
