/*
 * Checks a table of texts against the duration parse_duration gives for each, with zero standing
 * for whatever it cannot read.
 */
#include "utils/parse_duration.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, ReadsWholeUnitsAndGivesZeroForEverythingElse) {
    struct Case {
        const char* text;
        std::chrono::milliseconds expected;
    } cases[] = {
        {"3h", 3h},        {"90m", 90min},    {"45s", 45s},  {"1500ms", 1500ms}, {"60", 60s},
        {"+5m", 5min},     {"  48h\t", 48h},  {"0s", 0ms},   {"-5m", 0ms},       {"ms", 0ms},
        {"", 0ms},         {"+", 0ms},        {"++5s", 0ms}, {"1.5h", 0ms},      {"2d", 0ms},
        {"3H", 0ms},       {"soon", 0ms},     {"5 m", 0ms},  {"18446744073709551616", 0ms},
        {"18446744073709551615h", std::chrono::milliseconds::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace korvane
