// Reading trace answers and the response headers a /request client sees.

#include "api/probe_text.hpp"

#include <gtest/gtest.h>

namespace korvane::api {
namespace {

// Checks two text readers on small inputs: trace answers split at the first "=" with
// case-sensitive keys, giving nothing unless both ip and loc are found, and response headers
// turned into JSON.
TEST(TraceAnswer, LastIpAndLocOfKeyValueLines) {
    struct Case {
        std::string body;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"fl=1\nip=1.2.3.4\nloc=DE\n", std::pair{"1.2.3.4", "DE"}},
        {" ip = 1.2.3.4 \r\nloc = a=b\r\n", std::pair{"1.2.3.4", "a=b"}},
        {"ip=1.1.1.1\nip=2.2.2.2\nloc=US", std::pair{"2.2.2.2", "US"}},
        {"ip=1.2.3.4\n", std::nullopt},
        {"ip=1.2.3.4\nloc=\n", std::nullopt},
        {"IP=1.2.3.4\nloc=US\n", std::nullopt},
        {"ip 1.2.3.4\nloc=US\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_trace_answer(c.body);
        // Stops at a mismatch, since the check below dereferences both optionals.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.body;
        if (got) {
            EXPECT_EQ(std::pair(got->ip, got->loc), *c.expected) << c.body;
        }
    }
}

TEST(VisibleHeaders, LastValueWinsAndOddBytesAreLeftOut) {
    // A multimap keeps equal keys in insertion order, so b=2 is the last cookie. The non-ASCII
    // value drops its whole header, while a tab is allowed.
    std::multimap<std::string, std::string> h = {
        {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-odd", "caf\xC3\xA9"}, {"x-tab", "a\tb"}};
    EXPECT_EQ(visible_headers(h).dump(), R"({"set-cookie":"b=2","x-tab":"a\tb"})");
}

}  // namespace
}  // namespace korvane::api
