/*
 * Compares the text from format_byte_size with a table that runs from zero to the largest 64-bit
 * value.
 */
#include "utils/byte_size_text.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ByteSizeText, PowersOf1024WithOneDecimal) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // 1536 / 1024 gives 1.5, and UINT64_MAX is a hair under 16 EiB, so one decimal rounds it to
    // 16.0.
    const Case cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},  // the unit follows the value, not its rounding
        {1048576, "1.0 MiB"},
        {3u << 20, "3.0 MiB"},
        {uint64_t{1} << 40, "1.0 TiB"},
        {uint64_t{1} << 60, "1.0 EiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace korvane
