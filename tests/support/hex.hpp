#pragma once
// Lower-case hex of bytes, for comparing with published test vectors.

#include <cstdint>
#include <span>
#include <string>

namespace korvane::test {

inline std::string to_hex(std::span<const uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
    }
    return s;
}

}  // namespace korvane::test
