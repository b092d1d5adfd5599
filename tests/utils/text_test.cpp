/*
 * Runs tables of literal inputs through the ASCII and the Unicode trimming functions and compares
 * what is left byte for byte. The inputs mix white space that has to go with look-alikes and
 * broken UTF-8 that have to stay.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(TrimAsciiSpace, TakesTheSixAsciiSpacesFromTheEndsAsked) {
    struct Case {
        // The texts with NUL in them are given their length, 5, because a string_view built from
        // the bare pointer would end at the first NUL and be empty.
        std::string_view text, both, front, back;
    } cases[] = {
        {"  a b \t", "a b", "a b \t", "  a b"},
        {"\r\n\v\fx\f\r", "x", "x\f\r", "\r\n\v\fx"},
        {" \t\r\n\v\f", "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
        // NUL and the no-break space are not ASCII white space.
        {std::string_view("\0 x \0", 5), std::string_view("\0 x \0", 5), std::string_view("\0 x \0", 5),
         std::string_view("\0 x \0", 5)},
        {"\xC2\xA0x ", "\xC2\xA0x", "\xC2\xA0x ", "\xC2\xA0x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_ascii_space(c.text), c.both) << '"' << c.text << '"';
        EXPECT_EQ(trim_ascii_space_front(c.text), c.front) << '"' << c.text << '"';
        EXPECT_EQ(trim_ascii_space_back(c.text), c.back) << '"' << c.text << '"';
    }
}

TEST(TrimUnicodeSpace, TakesWholeWhiteSpaceCharactersOnly) {
    struct Case {
        // Splitting a literal after \xA0 keeps a following letter a out of the hex escape.
        std::string_view text, trimmed;
    } cases[] = {
        {" \t x \r\n", "x"},
        {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},
        {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "x" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
        {"\xE2\x80\x80 \xC2\xA0", ""},
        {"", ""},
        // Zero-width space and the byte-order mark are not white space.
        {"\xE2\x80\x8B" "x" "\xEF\xBB\xBF", "\xE2\x80\x8B" "x" "\xEF\xBB\xBF"},
        // Stray bytes stay, and so does a cut white-space character.
        {"\x80\xC2\xA0", "\x80"},
        {"\xA0 x \xE2\x80", "\xA0 x \xE2\x80"},
        {"\xC2 x", "\xC2 x"},
        {"x\xE2\x80\xE2\x80\x80", "x\xE2\x80"},
    };
    // In the last case the final E2 80 80 is one whole space and goes, while the cut E2 80 before
    // it stays.
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << '"' << c.text << '"';
}

}  // namespace
}  // namespace korvane
