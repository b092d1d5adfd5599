/*
 * Feeds one table of texts and upper limits to the decimal parser and checks both halves of its
 * answer, the value and the reason for a refusal. The rows cover the optional plus, leading zeros,
 * stray characters and both sides of several limits.
 */
#include "utils/unsigned_decimal.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ParseUnsignedDecimal, ReadsAnOptionalPlusAndDigitsWithinTheMaximum) {
    // This is 18446744073709551615, so the row one above it overflows the 64-bit type itself, not
    // just a limit set by the caller.
    constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string_view text;
        // The limit is inclusive: 255 passes up to 255 and 256 does not.
        uint64_t max;
        // Holds a number exactly in the rows whose fault is none.
        std::optional<uint64_t> value;
        DecimalFault fault;
    } cases[] = {
        {"0", kAll, 0, DecimalFault::none},
        {"+42", kAll, 42, DecimalFault::none},
        {"007", kAll, 7, DecimalFault::none},
        {"00000000000000000000000255", 255, 255, DecimalFault::none},
        {"18446744073709551615", kAll, kAll, DecimalFault::none},
        {"255", 255, 255, DecimalFault::none},
        {"65535", 65535, 65535, DecimalFault::none},
        {"+0", 0, 0, DecimalFault::none},
        {"", kAll, std::nullopt, DecimalFault::empty},
        {"+", kAll, std::nullopt, DecimalFault::sign_only},
        {"++1", kAll, std::nullopt, DecimalFault::invalid_digit},
        {"-1", kAll, std::nullopt, DecimalFault::invalid_digit},
        {"-", kAll, std::nullopt, DecimalFault::invalid_digit},
        {" 1", kAll, std::nullopt, DecimalFault::invalid_digit},
        {"1 ", kAll, std::nullopt, DecimalFault::invalid_digit},
        {"1.5", kAll, std::nullopt, DecimalFault::invalid_digit},
        {"0x10", kAll, std::nullopt, DecimalFault::invalid_digit},
        {"18446744073709551616", kAll, std::nullopt, DecimalFault::too_large},
        {"99999999999999999999999", kAll, std::nullopt, DecimalFault::too_large},
        {"256", 255, std::nullopt, DecimalFault::too_large},
        {"65536", 65535, std::nullopt, DecimalFault::too_large},
        {"4294967296", 4294967295, std::nullopt, DecimalFault::too_large},
        {"5", 0, std::nullopt, DecimalFault::too_large},
        // A stray character outranks a value out of range.
        {"70000x", 65535, std::nullopt, DecimalFault::invalid_digit},
    };
    for (const auto& c : cases) {
        // For "70000x" up to 65535 the digits are already over the limit at the fifth, yet the
        // answer is invalid_digit, so the parser can't settle on too_large before it has seen the
        // rest.
        auto r = parse_unsigned_decimal(c.text, c.max);
        EXPECT_EQ(r.value, c.value) << '"' << c.text << "\" up to " << c.max;
        EXPECT_EQ(r.fault, c.fault) << '"' << c.text << "\" up to " << c.max;
    }
}

}  // namespace
}  // namespace korvane
