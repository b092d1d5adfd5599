/*
 * Checks how a router turns a connection's target, network and first payload into a decision, and
 * what it logs and writes to the connection's span on the way. Most tests build a router from
 * JSON5 text with router(), run one decision with route(), then compare the decision with the span
 * snapshot and the captured log lines. The outbounds and the fake DNS server are registered once
 * for the suite and shared, so their counters carry over between tests. Later tests check rules
 * against a whole configuration and cover the process-wide router slot, whose first router stays
 * in place.
 */
#include "proxy/router/router.hpp"

#include <gtest/gtest.h>

#include "config/config_test_util.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "dns/codec/dns_message.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/router/route_test_util.hpp"

namespace korvane::proxy {
namespace {

using config::testing::read_ok;
using routetest::addr;

// Holds what the decision tests share: the registered outbounds, the fake DNS server and the
// helpers that build and run a router.
class RouterTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, because rules refer to outbounds and DNS
    // servers by tag. "def" is also registered as the default, which is what a decision without a
    // matching rule returns.
    static void SetUpTestSuite() {
        routetest::register_outbound(std::make_shared<routetest::TestOutbound>("def"), true);
        for (const char* tag : {"a", "b", "c"}) routetest::register_outbound(std::make_shared<routetest::TestOutbound>(tag));
        fake_ = std::make_shared<routetest::FakeNamesServer>(
            "fakeip", std::map<boost::asio::ip::address, std::string>{
                          {boost::asio::ip::make_address("127.0.0.77"), "example.com"}});
        routetest::register_dns_server(fake_);
    }
    // The observer is process-wide, so one set by a test would otherwise go on counting in the
    // next.
    void TearDown() override { set_observer_for_test(nullptr); }

    static std::shared_ptr<Router> router(std::string_view json5) {
        auto r = Router::create(read_ok<config::RouterConfig>(json5));
        // EXPECT is used because ASSERT cannot return from a function with a result. On failure
        // the caller gets null, with the error text already reported.
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
        return r.ok() ? std::move(r).value() : nullptr;
    }

    // The decision together with a copy of the span as it stood once routing was done.
    struct Routed {
        RouteDecision decision;
        log::Span span;
    };
    static Routed route(const Router& r, std::string_view target, NetworkType network = NetworkType::Tcp,
                        std::optional<std::vector<uint8_t>> payload = std::nullopt, std::string inbound = "in") {
        TargetAddr t = addr(target);
        auto span = connection_span("tcp", inbound, "127.0.0.1:5000");
        std::optional<std::span<const uint8_t>> first;
        // The span only views the bytes. They belong to the by-value parameter, which outlives the
        // blocking run_async call, as do the target and the log span that the context refers to.
        if (payload) first = std::span<const uint8_t>(*payload);
        auto d = korvane::test::run_async(
            [&](auto) { return r.select_outbound(RouteContext{inbound, network, t, first, span.get()}); });
        return {std::move(d), span->snapshot()};
    }

    static std::string field(const log::Span& s, std::string_view name) {
        for (const auto& f : s.fields)
            if (f.name == name) return f.value;
        // A marker rather than an empty string, so a missing field can be told from an empty one.
        return "<none>";
    }

    static inline std::shared_ptr<routetest::FakeNamesServer> fake_;
};

TEST_F(RouterTest, NoRuleTakesTheDefaultOutbound) {
    korvane::test::LogCapture logs;
    auto r = router("{}");
    auto [d, span] = route(*r, "1.2.3.4:80");
    EXPECT_FALSE(d.matched_rule_index);
    EXPECT_EQ(d.outbound->tag(), "def");
    EXPECT_EQ(d.target.to_string(), "1.2.3.4:80");
    EXPECT_FALSE(d.is_fakeip);
    // Field r holds "d" for the default path; after a match it holds the rule's index as text.
    EXPECT_EQ(field(span, "r"), "d");
    EXPECT_EQ(field(span, "o"), "def");
    EXPECT_EQ(field(span, "d"), "1.2.3.4:80");
    auto msgs = logs.messages();
    ASSERT_EQ(msgs.size(), 1u);
    // Only the start is compared, since the cost after it varies from run to run.
    EXPECT_TRUE(msgs[0].starts_with("no rule matched, using default outbound [def] for [1.2.3.4:80]. cost ")) << msgs[0];
    // The line sits in the connection's span, written before the decision fills its fields.
    EXPECT_NE(logs.lines()[0].find(" tcp{i=in s=127.0.0.1:5000}: "), std::string::npos) << logs.lines()[0];
}

TEST_F(RouterTest, FirstMatchingRuleWinsAndIsLogged) {
    korvane::test::LogCapture logs;
    // For example.com:443, rule 0 fails on the domain and rule 1 matches on the port. Rule 2 has
    // no conditions and would match too, but it comes later.
    auto r = router(R"({rules: [{domain: ["x.org"], outbound: "a"}, {port: [443], outbound: "b"}, {outbound: "c"}]})");
    auto [d, span] = route(*r, "example.com:443");
    EXPECT_EQ(d.matched_rule_index, 1u);
    EXPECT_EQ(d.outbound->tag(), "b");
    EXPECT_EQ(field(span, "r"), "1");
    EXPECT_EQ(logs.count("matched rule #1 to example.com:443 for b. cost "), 1u);
    // Port 80 rules out rule 1, so index 0 can come only from the domain.
    EXPECT_EQ(route(*r, "x.org:80").decision.matched_rule_index, 0u);
}

TEST_F(RouterTest, ModeListsFilterRulesAndAModeChangeReachesTheNextDecision) {
    // Rule 0 applies in proxy mode alone, while the empty list of rule 1 sets no limit. Direct
    // therefore gives b, proxy gives a because rule 0 comes first, and rule mode gives b again,
    // all from the same router object.
    auto r = router(R"({mode: "direct", rules: [{mode: ["proxy"], outbound: "a"}, {mode: [], outbound: "b"}]})");
    EXPECT_EQ(route(*r, "a.com:80").decision.outbound->tag(), "b");
    r->set_mode(config::RouterMode::Proxy);
    EXPECT_EQ(route(*r, "a.com:80").decision.outbound->tag(), "a");
    r->set_mode(config::RouterMode::Rule);
    EXPECT_EQ(route(*r, "a.com:80").decision.outbound->tag(), "b");
}

// A query sent to an address is matched by the name it asks for, but still goes to that address.
TEST_F(RouterTest, SniffedQueryIsMatchedByNameButKeepsItsDestination) {
    korvane::test::LogCapture logs;
    // Rule 0 lists the queried name, yet it is not chosen for this address target. Rule 1 has a
    // protocol key but fails on the network, as the flow is UDP. Rule 2 meets all its conditions:
    // name, protocol, query type A and UDP.
    auto r = router(R"({rules: [
        {domain: ["example.com"], outbound: "a"},
        {protocol: [], network: ["tcp"], outbound: "b"},
        {domain: ["example.com"], protocol: ["dns"], query_type: ["A"], network: ["udp"], outbound: "c"}]})");
    auto [d, span] = route(*r, "127.0.0.53:53", NetworkType::Udp, routetest::dns_query("example.com", dns::kTypeA));
    EXPECT_EQ(d.matched_rule_index, 2u);
    EXPECT_EQ(d.outbound->tag(), "c");
    // target is where the datagram goes and named_target is what the flow is called; the name
    // takes over the destination's port 53.
    EXPECT_EQ(d.target.to_string(), "127.0.0.53:53");
    EXPECT_EQ(d.named_target.to_string(), "example.com:53");
    EXPECT_EQ(field(span, "d"), "127.0.0.53:53");
    EXPECT_EQ(logs.count("Sniffed DNS domain: example.com type: TYPE(A)"), 1u);
    EXPECT_EQ(logs.count("matched rule #2 to 127.0.0.53:53 for c."), 1u);

    // On the default path too the name only names the flow.
    auto dflt = route(*router(R"({rules: [{protocol: ["dns"], network: ["tcp"], outbound: "a"}]})"), "127.0.0.53:53",
                      NetworkType::Udp, routetest::dns_query("example.com", dns::kTypeAAAA))
                    .decision;
    // The single rule fails because it wants TCP, but the query has been read by then, so
    // named_target still carries the name.
    EXPECT_FALSE(dflt.matched_rule_index);
    EXPECT_EQ(dflt.target.to_string(), "127.0.0.53:53");
    EXPECT_EQ(dflt.named_target.to_string(), "example.com:53");
}

TEST_F(RouterTest, PayloadsThatAreNoQueryLeaveTheTargetAlone) {
    korvane::test::LogCapture logs;
    // Two rules ask for the protocol, so a parse repeated for each rule would log the failure
    // twice.
    auto r = router(R"({rules: [{protocol: ["dns"], outbound: "a"}, {protocol: ["dns"], outbound: "b"}]})");
    // Three bytes are shorter than the 12-byte DNS header, so parsing has to fail.
    auto garbage = route(*r, "127.0.0.53:53", NetworkType::Udp, std::vector<uint8_t>{1, 2, 3}).decision;
    EXPECT_FALSE(garbage.matched_rule_index);
    EXPECT_EQ(garbage.named_target.to_string(), "127.0.0.53:53");
    EXPECT_EQ(logs.count("Failed to parse DNS packet during sniffing: "), 1u);  // once per decision

    // A well-formed message without questions is no query either, and says nothing.
    logs.clear();
    dns::Message empty;
    auto bytes = dns::encode_message(empty).value();
    EXPECT_FALSE(route(*r, "127.0.0.53:53", NetworkType::Udp, bytes).decision.matched_rule_index);
    EXPECT_EQ(logs.count("DNS"), 0u);
}

TEST_F(RouterTest, FakeAddressIsRoutedToItsDomainAndFlagged) {
    korvane::test::LogCapture logs;
    auto r = router(R"({rules: [{reverse: "fakeip", dns: "fakeip", outbound: "a"}]})");
    auto [d, span] = route(*r, "127.0.0.77:443");
    EXPECT_EQ(d.matched_rule_index, 0u);
    EXPECT_EQ(d.target.to_string(), "example.com:443");
    EXPECT_EQ(d.named_target.to_string(), "example.com:443");
    EXPECT_TRUE(d.is_fakeip);
    // The flow holds its fake address for as long as it keeps the decision.
    EXPECT_EQ(fake_->holds, 1);
    // The hold is a shared pointer whose deleter lowers the counter, so dropping the decision's
    // copy brings it back to 0. An exact count works only if no earlier decision is still holding
    // an address.
    d.fake_address_hold.reset();
    EXPECT_EQ(fake_->holds, 0);
    EXPECT_EQ(field(span, "d"), "example.com:443");
    EXPECT_EQ(logs.count("matched rule #0 to 127.0.0.77:443 for a."), 1u);  // the address as received
}

TEST_F(RouterTest, OnlyMatchedIpTargetsAskWhetherTheAddressIsFake) {
    // Both rules name the fakeip server, so whether it is asked depends on the target and on a
    // match, not on the rule's keys.
    auto r = router(R"({rules: [{domain_suffix: [".com"], dns: "fakeip", outbound: "a"}, {port: [1], dns: "fakeip", outbound: "b"}]})");
    // The counter is shared by the whole suite, so only its growth is compared.
    int before = fake_->fake_ip_questions;
    // This matches rule 0 by suffix, but the target is already a name, so there is no address to
    // ask about.
    EXPECT_FALSE(route(*r, "example.com:80").decision.is_fakeip);
    // An address has no .com suffix and port 80 is not 1, so neither rule matches, and even a fake
    // address goes unflagged.
    EXPECT_FALSE(route(*r, "127.0.0.77:80").decision.is_fakeip);  // default path
    EXPECT_EQ(fake_->fake_ip_questions, before);
    // Port 1 matches rule 1 with an address target, which costs exactly one question.
    EXPECT_TRUE(route(*r, "127.0.0.77:1").decision.is_fakeip);
    EXPECT_EQ(fake_->fake_ip_questions, before + 1);
}

TEST_F(RouterTest, DecisionsAddTheirTimeWithObservationOn) {
    auto observer = std::make_shared<Observer>();
    // Installed before the decisions are made, since they report to whichever observer is current.
    set_observer_for_test(observer);
    auto r = router("{}");
    route(*r, "1.2.3.4:80");
    route(*r, "1.2.3.4:80");
    EXPECT_EQ(observer->others().route_count.load(), 2u);
}

TEST_F(RouterTest, CompileErrorEndsConstructionNamingTheRuleAndKey) {
    // Rule 0 is valid, so the index 1 in the error shows that the failing rule itself is named.
    // The range 9-1 fails because its start is above its end.
    auto r = Router::create(read_ok<config::RouterConfig>(R"({rules: [{outbound: "a"}, {port_range: ["9-1"], outbound: "a"}]})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "router.rules[1].port_range: Failed to parse port ranges: Port range start > end: 9-1");
}

// A rule is held against the rest of the file: what it names must exist, and skipped keys must
// not leave it matching everything.
TEST_F(RouterTest, RulesAreCheckedAgainstTheWholeConfiguration) {
    // The names rules may refer to: outbound a, inbound m, and two DNS servers of which only one
    // is of type fakeip. Anything else named in a case is unknown.
    const std::string head = R"(outbounds: {servers: {a: {type: "direct"}}},
        inbounds: {m: {type: "mix"}},
        dns: {servers: {fakeip: {type: "fakeip", cache: "c"}, plain: {type: "udp"}}},)";
    // One configuration tail and the exact one-line error expected from it.
    struct Case {
        std::string rest;  // the rest of the file
        std::string error;  // empty: the router is built
    };
    const Case cases[] = {
        {R"(router: {rules: [{"ip-cidr": ["127.0.0.0/8"], outbound: "a"}]})",
         "router.rules[0]: unknown key ip-cidr skipped, which leaves a rule that matches every connection; correct "
         "the key, or write the rule with only outbound to mean that"},
        {R"(router: {rules: [{outbound: "a"}, {domian: ["x"], prot: [1], outbound: "a"}]})",
         "router.rules[1]: unknown keys domian, prot skipped, which leaves a rule that matches every connection; "
         "correct the key, or write the rule with only outbound to mean that"},
        // Positionally given, the router's rules have another key path.
        {R"(router: ["rule", [{"ip-cidr": ["127.0.0.0/8"], outbound: "a"}]])",
         "router[1][0]: unknown key ip-cidr skipped, which leaves a rule that matches every connection; correct the "
         "key, or write the rule with only outbound to mean that"},
        // A mode list is no condition: the rule would still take every connection in that mode.
        {R"(router: {rules: [{mode: ["rule"], "ip-cidr": ["127.0.0.0/8"], outbound: "a"}]})",
         "router.rules[0]: unknown key ip-cidr skipped, which leaves a rule that matches every connection; correct "
         "the key, or write the rule with only outbound to mean that"},
        // Only outbound, or a condition left beside the skipped key: the rule means what it says.
        {R"(router: {rules: [{outbound: "a"}]})", ""},
        {R"(router: {rules: [{"ip-cidr": ["127.0.0.0/8"], port: [80], outbound: "a"}]})", ""},
        {R"(router: {rules: [{inbounds: ["m"], reverse: "fakeip", outbound: "a"}]})", ""},
        {R"(router: {rules: [{inbounds: ["m", "x"], outbound: "a"}]})",
         "router.rules[0].inbounds: can not find inbound: x"},
        {R"(router: {rules: [{geoip: ["nl"], outbound: "a"}]})", "router.rules[0].geoip: can not find geoip: nl"},
        {R"(router: {rules: [{reverse: "plain", outbound: "a"}]})",
         "router.rules[0].reverse: dns 'plain' is a udp server, not a fakeip one: only a fakeip server can tell the "
         "name behind an address"},
    };
    for (const Case& c : cases) {
        const std::string text = "{" + head + c.rest + "}";
        auto value = config::json5::parse(text);
        ASSERT_TRUE(value.ok()) << text;
        config::Config whole;
        // read_config gives back an error on failure, so false means success. Unknown keys get
        // through this step and are reported by check_rule.
        ASSERT_FALSE(config::read_config(*value, whole)) << text;
        // Starts out as success, which is also the result when there are no rules. The loop stops
        // at the first failing rule, so the error keeps that rule's index: in the second case rule
        // 0 passes and rule 1 is named.
        Result<void> checked;
        for (size_t i = 0; i < whole.router.rules.size() && checked.ok(); ++i)
            checked = check_rule(whole.router.rules[i], i, whole);
        EXPECT_EQ(checked.ok() ? std::string() : checked.error().one_line(), c.error) << c.rest;
    }
}

TEST(RouterSlot, GetRouterBeforeInitEndsTheProcess) {
    // In this style the child process starts the test binary afresh and runs just this test, so a
    // router set up by another test in the parent is not there. The empty pattern accepts whatever
    // the child prints; only exit code 1 is checked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            korvane::test::LogCapture logs;
            get_router();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(RouterSlot, SecondInitKeepsTheFirstRouter) {
    // This suite does not use the fixture, so it registers the default outbound itself and also
    // works when run alone.
    routetest::register_outbound(std::make_shared<routetest::TestOutbound>("def"), true);
    config::Config c;
    c.router.default_mode = config::RouterMode::Proxy;
    ASSERT_TRUE(init_router(c).ok());
    auto first = get_router();
    c.router.default_mode = config::RouterMode::Direct;
    // The second call succeeds without replacing anything: the pointer is unchanged and the mode
    // is still Proxy, not Direct.
    ASSERT_TRUE(init_router(c).ok());
    EXPECT_EQ(get_router(), first);
    EXPECT_EQ(get_router()->mode(), config::RouterMode::Proxy);
    // A default-built rule has no outbound. The call fails although a router is already in place,
    // so a configuration is still checked even when its router would not be used.
    c.router.rules.push_back(config::RuleConfig{});
    EXPECT_EQ(init_router(c).error().one_line(), "router.rules[0].outbound: require outbound in rule config");
}

}  // namespace
}  // namespace korvane::proxy
