/*
 * Parses digits in two passes, first the characters and then the value, reporting the fault found.
 */
#include "utils/unsigned_decimal.hpp"

#include <algorithm>

namespace korvane {

UnsignedDecimal parse_unsigned_decimal(std::string_view text, uint64_t max) {
    if (text.empty()) return {std::nullopt, DecimalFault::empty};
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return {std::nullopt, DecimalFault::sign_only};
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {std::nullopt, DecimalFault::invalid_digit};
    uint64_t value = 0;
    for (char c : text) {
        auto digit = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + digit <= max without overflowing. With max 255 and value 25, digit 5
        // passes (250 / 10 = 25) and 6 fails (249 / 10 = 24). The first test keeps max - digit
        // from wrapping.
        if (digit > max || value > (max - digit) / 10) return {std::nullopt, DecimalFault::too_large};
        value = value * 10 + digit;
    }
    return {value, DecimalFault::none};
}

}  // namespace korvane
