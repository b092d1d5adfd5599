// The JSON5 reader and the normalised text it feeds.

#include "config/json5.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/normalize.hpp"
#include "utils/float_text.hpp"
#include "utils/utf8.hpp"

namespace korvane::config {
namespace {

// Normalised text of the parsed value, or "error: " and the reader's message.
std::string outcome(std::string_view text) {
    auto v = json5::parse(text);
    if (!v.ok()) return "error: " + v.error().message();
    // value() relies on normalize succeeding. It refuses NaN and infinite numbers, but none arrive
    // from text: those literals come out as null, and 1e400 is already a parse error.
    return normalize(*v).value();
}

TEST(Json5, AcceptsEveryJson5Feature) {
    // Expected texts have their keys in sorted order, and of a repeated key the last value wins:
    // {b: 1, a: 2, b: 3} gives a 2 and b 3. The literal before "done" is split because a C++ hex
    // escape takes in all the hex digits that follow, and "d" is one.
    const std::pair<const char*, const char*> cases[] = {
        {"// line\n{a: 1, /* block */ 'b': 2, \"c\": 3,}", R"({"a":1,"b":2,"c":3})"},
        {"\xEF\xBB\xBF [1, 2, ]", "[1,2]"},
        {"{$id_1: true, _x: false, \\u0061b: null, caf\xC3\xA9: 0}", R"({"$id_1":true,"_x":false,"ab":null,"café":0})"},
        {"{null: 1, true: 2}", R"({"null":1,"true":2})"},
        {R"('single "double" \'escaped\'')", R"("single \"double\" 'escaped'")"},
        {R"("\b\f\n\r\t\v\0\/\a\\")", R"("\b\f\n\r\t\u000b\u0000/a\\")"},
        {R"("\x41\u00e9\uD83D\uDE00")", "\"A\xC3\xA9\xF0\x9F\x98\x80\""},
        {"'line \\\ncontinued \\\r\nand \\\xE2\x80\xA8" "done'", R"("line continued and done")"},
        {"\"tab\tand\xE2\x80\xA8separator\"", "\"tab\\tand\xE2\x80\xA8separator\""},
        {"\t\v\f \xC2\xA0\xE2\x80\x83\xE3\x80\x80 7 \r\n", "7"},
        {"{b: 1, a: 2, b: 3}", R"({"a":2,"b":3})"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(Json5, NumbersFollowTheirTextForm) {
    // The spelling decides the type: 5 is an integer, while 5. and 1e3 are floats and keep a
    // fraction in the output. Hex goes up to 0xFFFFFFFF and takes no sign, not even for zero.
    // Decimal integers cover the signed 64-bit range, and one step beyond it is an error, not a
    // float. A float too large is an error, but one too small becomes 0.0.
    const std::pair<const char*, const char*> cases[] = {
        {"0x1F90", "8080"},
        {"0XfF", "255"},
        {"0xFFFFFFFF", "4294967295"},
        {"0x100000000", "error: error parsing hex"},
        {"-0x10", "error: error parsing hex"},
        {"+0x10", "error: error parsing hex"},
        {"-0x1F", "error: error parsing hex"},
        {"-0x1E", "error: error parsing hex"},
        {"-0x0", "error: error parsing hex"},
        {"+5", "5"},
        {"-0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "error: error parsing integer"},
        {"-9223372036854775809", "error: error parsing integer"},
        {"8080.0", "8080.0"},
        {"1e3", "1000.0"},
        {".5", "0.5"},
        {"5.", "5.0"},
        {"+.5e-1", "0.05"},
        {"0.1", "0.1"},
        {"1e300", "1e300"},
        {"1e400", "error: error parsing number: too large"},
        {"-1e400", "error: error parsing number: too large"},
        {"1e-400", "0.0"},
        {"[NaN, -NaN, Infinity, -Infinity, +Infinity]", "[null,null,null,null,null]"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(Json5, SyntaxErrorsNameLineAndColumnShowTheLineAndSayWhatWasExpected) {
    // Columns count from 1 and a tab is one column: the tab, "port: 80" and a space fill ten, so
    // 81 starts at 11. The caret line repeats the tab, which keeps the caret under its column at
    // any tab width.
    EXPECT_EQ(outcome("{\n  a: 1,\n\tport: 80 81,\n}"),
              "error: expected ',' or '}' at line 3 column 11\n    \tport: 80 81,\n    \t         ^");
    // An unclosed comment is reported where the input ends: thirteen characters, so column 14.
    EXPECT_EQ(outcome("{a: 1 /* open"), "error: expected \"*/\" closing the comment at line 1 column 14\n    {a: 1 /* open\n                 ^");
    // Columns count characters, not bytes: in the last case the euro sign takes three bytes but
    // one column, so x is at 7. After a comma the closing bracket is still allowed, which is why
    // [1,,] asks for a value or ']'.
    const std::pair<const char*, const char*> problems[] = {
        {"{a 1}", "expected ':' at line 1 column 4"},
        {"{a: }", "expected a value at line 1 column 5"},
        {"[1,,]", "expected a value or ']' at line 1 column 4"},
        {"{,}", "expected a key or '}' at line 1 column 2"},
        {"{a: tru}", "expected a value at line 1 column 5"},
        {"[01]", "expected ',' or ']' at line 1 column 3"},
        {"'abc\ndef'", "expected the closing quote of the string at line 1 column 5"},
        {"'\\1'", "expected an escape sequence at line 1 column 3"},
        {"'\\01'", "expected no digit after \\0 at line 1 column 4"},
        {"'\\xG0'", "expected a hex digit at line 1 column 4"},
        {"'\\uD800'", "expected a \\u escape of a low surrogate at line 1 column 8"},
        {"'\\uDC00'", "unpaired low surrogate in a \\u escape at line 1 column 8"},
        {"0x", "expected a hex digit at line 1 column 3"},
        {"1e+", "expected a digit at line 1 column 4"},
        {"-", "expected a number at line 1 column 2"},
        {"[1] 2", "expected end of input at line 1 column 5"},
        {"\xE2\x82\xAC\xE2\x82\xAC {", "expected a value at line 1 column 1"},
        {"[\"\xE2\x82\xAC\", x]", "expected a value or ']' at line 1 column 7"},
    };
    for (const auto& [text, problem] : problems) {
        const std::string got = outcome(text);
        // Compares the first line only, without the source line and caret. If there is no line
        // break, find gives npos and the whole text is compared.
        EXPECT_EQ(got.substr(0, got.find('\n')), std::string("error: ") + problem) << text;
    }
}

TEST(Json5, LongLinesAreCutAroundTheColumn) {
    std::string text = "[";
    for (int i = 0; i < 2500; ++i) text += "1,";
    // The bracket and 2500 pairs fill 5001 columns, so the x, which starts no value, is at 5002.
    // The spaces after it make the line long on the right side too.
    text += "x" + std::string(5000, ' ') + "]";
    const std::string got = outcome(text);
    EXPECT_EQ(got.substr(0, got.find('\n')), "error: expected a value or ']' at line 1 column 5002");
    EXPECT_LT(got.size(), 300u);
    // Thirty pairs are the 60 characters kept before the x; "..." stands for what was cut to their
    // left.
    std::string window;
    for (int i = 0; i < 30; ++i) window += "1,";
    EXPECT_NE(got.find("\n    ..." + window + "x"), std::string::npos) << got;
}

TEST(Json5, BadInputEndsInAnErrorNeverACrash) {
    // An empty line is still shown, as an indented blank with the caret below it.
    EXPECT_EQ(outcome(""), "error: expected a value at line 1 column 1\n    \n    ^");
    // The line break ends the comment, so the missing value is reported on the empty second line.
    // The block comment below has no break: its 20 characters put the error at column 21.
    EXPECT_EQ(outcome("// only a comment\n"), "error: expected a value at line 2 column 1\n    \n    ^");
    EXPECT_EQ(outcome("/* only a comment */").substr(0, 43), "error: expected a value at line 1 column 21");
    EXPECT_EQ(outcome("\xFF{}"), "error: stream did not contain valid UTF-8");

    // Nesting is bounded.
    const auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // The limit itself is allowed and one level more is not; the error points at the bracket that
    // goes too deep, the 129th.
    EXPECT_EQ(outcome(nested(json5::kMaxDepth)), nested(json5::kMaxDepth));
    const std::string deep = outcome(nested(json5::kMaxDepth + 1));
    EXPECT_EQ(deep.substr(0, deep.find('\n')), "error: nesting deeper than 128 levels at line 1 column 129");
    // The depth error must come before the missing closing brackets are noticed. The 38 characters
    // compared end just before the position. Objects, below, fall under the same limit as arrays.
    EXPECT_EQ(outcome(std::string(100000, '[')).substr(0, 38), "error: nesting deeper than 128 levels ");
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{a:";
    EXPECT_EQ(outcome(objects).substr(0, 38), "error: nesting deeper than 128 levels ");
    EXPECT_EQ(outcome(std::string(100000, '9')), "error: error parsing integer");
    // The ".0" makes this a float, and 1 followed by 400 zeros is beyond the range of a double;
    // the row of nines above fails as an integer instead.
    EXPECT_EQ(outcome("1" + std::string(400, '0') + ".0"), "error: error parsing number: too large");

    // Every truncation of a document using each feature fails cleanly.
    const std::string doc =
        "\xEF\xBB\xBF// c\n{a: [1, +2.5e3, 0x1F, NaN, -Infinity, .5,], 'b': \"\\u00e9\\uD83D\\uDE00\\x41\\\n\", "
        "/* c */ c: {d: null, e: true, f: false},}";
    // The whole document has to parse first, or the failures of its prefixes would show nothing.
    // Its last character closes the outer object, so no shorter prefix is complete.
    ASSERT_EQ(outcome(doc).substr(0, 1), "{");
    for (size_t n = 0; n < doc.size(); ++n) {
        const std::string prefix = doc.substr(0, n);
        // Skips only the cuts inside the three-byte mark at the start, n = 1 and 2; everything
        // after it is ASCII.
        if (!valid_utf8(prefix)) continue;
        EXPECT_EQ(outcome(prefix).substr(0, 7), "error: ") << n;
    }
}

TEST(Normalize, FloatsAreShortestAndWholeValuesKeepAFraction) {
    const std::pair<double, const char*> cases[] = {
        {8080.0, "8080.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1080.5, "1080.5"},
        {100000.0, "100000.0"},  // whole values of six digits and more stay plain
        {-1234567.0, "-1234567.0"},
        {1e15, "1000000000000000.0"},  // the point still within the first 16 digits
        {1234567890123.25, "1234567890123.25"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {1.5e300, "1.5e300"},
        {0.00001, "0.00001"},  // four zeros after the point stay plain
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(float_text(value), text) << text;
        // -0.0 equals 0.0 in this comparison, so the sign of zero is checked only by the text
        // above.
        EXPECT_EQ(std::strtod(text, nullptr), value) << text;  // reads back to the same value
    }
    // The same rule through the reader: 1e5 comes out as 100000.0, whatever form the input used.
    EXPECT_EQ(outcome("[1e5, 123456.0, 1e21]"), "[100000.0,123456.0,1e21]");
}

TEST(Normalize, EscapesStringsAndRefusesNonFiniteNumbers) {
    nlohmann::json v = {{"z", "q\"\\\x01\x7F/\xC3\xA9"}, {"a", {1, 2.0, nullptr}}};
    EXPECT_EQ(normalize(v).value(), R"({"a":[1,2.0,null],"z":"q\"\\\u0001)" "\x7F/\xC3\xA9\"}");
    // Built by hand, because the reader never yields a NaN from text.
    nlohmann::json nan = {{"x", std::nan("")}};
    EXPECT_EQ(normalize(nan).error().message(), "a NaN or infinite number cannot be written as JSON");
}

}  // namespace
}  // namespace korvane::config
