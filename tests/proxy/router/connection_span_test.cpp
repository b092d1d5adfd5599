#include "proxy/router/connection_span.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

std::vector<std::pair<std::string, std::string>> fields_of_span(const log::LiveSpan& span) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : span.snapshot().fields) out.emplace_back(f.name, f.value);
    return out;
}

TEST(ConnectionSpan, OpensWithInboundAndSourceAndTakesTheRouteInItsPlace) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    for (std::string name : {"tcp", "udp"}) {
        auto span = connection_span(name, "in", "[::1]:5000");
        EXPECT_EQ(span->snapshot().name, name);
        EXPECT_EQ(fields_of_span(*span), (Fields{{"i", "in"}, {"s", "[::1]:5000"}}));
        record_route(*span, "example.com:443", "d", "out");
        EXPECT_EQ(fields_of_span(*span), (Fields{{"i", "in"},
                                                 {"s", "[::1]:5000"},
                                                 {"d", "example.com:443"},
                                                 {"r", "d"},
                                                 {"o", "out"}}));
        record_route(*span, "1.2.3.4:80", "0", "direct");
        EXPECT_EQ(fields_of_span(*span), (Fields{{"i", "in"},
                                                 {"s", "[::1]:5000"},
                                                 {"d", "1.2.3.4:80"},
                                                 {"r", "0"},
                                                 {"o", "direct"}}));
    }
}

}  // namespace
}  // namespace korvane::proxy
