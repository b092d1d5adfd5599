/*
 * Checks the field list of a connection span: it opens with the inbound and source, and recording
 * a route fills in target, rule and outbound without disturbing those two.
 */
#include "proxy/router/connection_span.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

using SpanFields = std::vector<std::pair<std::string, std::string>>;

// Copies name and value pairs in snapshot order, so comparing the result checks order and count
// too.
SpanFields fields_of_span(const log::LiveSpan& span) {
    SpanFields out;
    for (const auto& f : span.snapshot().fields) out.emplace_back(f.name, f.value);
    return out;
}

TEST(ConnectionSpan, OpensWithInboundAndSourceAndTakesTheRouteInItsPlace) {
    struct Route {
        std::string target, rule, outbound;
    } routes[] = {{"example.com:443", "d", "out"}, {"1.2.3.4:80", "0", "direct"}};
    for (std::string name : {"tcp", "udp"}) {
        auto span = connection_span(name, "in", "[::1]:5000");
        EXPECT_EQ(span->snapshot().name, name);
        EXPECT_EQ(fields_of_span(*span), (SpanFields{{"i", "in"}, {"s", "[::1]:5000"}}));
        // Recording again replaces the fields where they stand.
        for (const auto& r : routes) {
            // The second route goes onto the same span: still five fields, not eight.
            record_route(*span, r.target, r.rule, r.outbound);
            EXPECT_EQ(fields_of_span(*span),
                      (SpanFields{{"i", "in"}, {"s", "[::1]:5000"}, {"d", r.target}, {"r", r.rule}, {"o", r.outbound}}))
                << name << " " << r.target;
        }
    }
}

}  // namespace
}  // namespace korvane::proxy
