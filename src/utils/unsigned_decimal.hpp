#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace korvane {

// Why a text is not an unsigned decimal; each caller words it in its own message.
enum class DecimalFault : unsigned char {
    none,
    empty,          // no text at all
    sign_only,      // a "+" with nothing after it
    invalid_digit,  // anything but a digit after the optional "+" (a second sign, "-", a blank)
    too_large,      // digits only, with a value above the maximum
};

struct UnsignedDecimal {
    std::optional<uint64_t> value;  // none exactly when there is a fault
    DecimalFault fault = DecimalFault::none;
};

// One optional "+", then one or more decimal digits (leading zeros allowed) whose value is at most
// `max`. Every character is checked before the value, so a text with a stray character is
// `invalid_digit` even when its digits alone are already too large.
UnsignedDecimal parse_unsigned_decimal(std::string_view text,
                                       uint64_t max = std::numeric_limits<uint64_t>::max());

}  // namespace korvane
