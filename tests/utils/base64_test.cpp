/*
 * Checks that strict decoding takes only canonical padded Base64.
 */
#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

TEST(Base64Strict, AcceptsOnlyCanonicalPaddedText) {
    auto text = [](std::string_view s) -> std::optional<std::string> {
        auto d = base64_decode_strict(s);
        if (!d) return std::nullopt;
        return std::string(d->begin(), d->end());
    };
    EXPECT_EQ(text("dXNlcjpwYXNz"), "user:pass");
    EXPECT_EQ(text("YQ=="), "a");
    EXPECT_EQ(text("YWI="), "ab");
    EXPECT_EQ(text(""), "");
    // "YR==" is refused because R (010001) leaves bits set beyond the one byte, where Q (010000)
    // leaves none; "YWJ=" fails likewise.
    for (auto bad : {"YQ", "YQ=", "YR==", "YWJ=", "Y===", "YQ==YQ==", "dXNl*jpw", "YQ=a"})
        EXPECT_FALSE(text(bad)) << bad;
}

}  // namespace
}  // namespace korvane
