#pragma once
// Wire bytes written as hex in the tests ("1234 0100", blanks ignored).

#include <cstdint>
#include <string_view>
#include <vector>

#include "dns/codec/dns_message.hpp"

namespace korvane::dns::test {

inline std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// "example.test" as labels on the wire.
inline constexpr std::string_view kExampleTest = "07 6578616d706c65 04 74657374 00";

inline Name name_of(std::string_view text) { return Name::from_text(text).value(); }

}  // namespace korvane::dns::test
