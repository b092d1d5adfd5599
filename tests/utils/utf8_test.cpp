// Strict UTF-8 decoding and the one lossy rule that the configuration, the address codecs and the
// API share.

#include "utils/utf8.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Utf8, RejectsEveryMalformedForm) {
    EXPECT_TRUE(valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    for (const char* bad : {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
                            "a\xE2\x82"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

TEST(Utf8, ErrorNamesTheFirstInvalidPartAndItsIndex) {
    struct Case {
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {"a\xC3\xA9" "b", std::nullopt},
        {"a\xFF" "b", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"ab\xE2\x82" "x", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error(c.text), c.error) << c.text;
}

TEST(Utf8, LossyGivesOneReplacementPerInvalidPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain é", "plain é"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},           // a cut three-byte sequence: one replacement
        {"\xE2\x82", "\xEF\xBF\xBD"},                   // also when the input ends inside it
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
    const uint8_t bytes[] = {'a', 0xFF};
    EXPECT_EQ(utf8_lossy(std::span<const uint8_t>(bytes)), "a\xEF\xBF\xBD");
}

TEST(Utf8, SequenceGivesTheCodePointAndAppendWritesItBack) {
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
        std::string text;
        append_utf8(text, cp);
        char32_t back = 0;
        EXPECT_EQ(utf8_sequence(text, 0, back), text.size());
        EXPECT_EQ(back, cp);
    }
}

TEST(Utf8, TruncateCutsAtACharacterBoundary) {
    const struct {
        const char* text;
        size_t max;
        const char* cut;
    } cases[] = {
        {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},  // fits: unchanged
        {"ab\xE2\x82\xAC", 4, "ab"},              // inside the euro sign: the whole sign goes
        {"ab\xE2\x82\xAC", 2, "ab"},
        {"\xF0\x9F\x98\x80", 3, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        utf8_truncate(text, c.max);
        EXPECT_EQ(text, c.cut) << c.text << " " << c.max;
    }
}

}  // namespace
}  // namespace korvane
