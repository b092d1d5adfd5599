/*
 * Compiles routing rules from JSON5 text and checks the exact error wording, the compiled values
 * and the match results, mostly through tables. A rule text is parsed into a config, turned into a
 * Rule by from_config, and its matches() coroutine is run to completion against a target. Rules
 * refer to an outbound and a name server by tag, so the suite registers "out" and "fake" before
 * the first test compiles anything. The geoip test adds its own database and tag on top and takes
 * both out again at the end.
 */
#include "proxy/router/rule.hpp"

#include <gtest/gtest.h>

#include "config/config_test_util.hpp"
#include "proxy/router/geoip_test_util.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "proxy/router/geoip.hpp"
#include "proxy/router/geoip_db.hpp"
#include "proxy/router/route_test_util.hpp"

namespace korvane::proxy {
namespace {

using config::testing::read_ok;
using routetest::addr;

class RuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        routetest::register_outbound(std::make_shared<routetest::TestOutbound>("out"), true);
        routetest::register_dns_server(std::make_shared<routetest::FakeNamesServer>(
            "fake", std::map<boost::asio::ip::address, std::string>{
                        {boost::asio::ip::make_address("127.0.0.77"), "example.com"}}));
    }

    // For rules that are expected to compile. A failure is recorded with the rule text and its
    // error, and a default Rule is returned so that the calling test can go on to its other
    // checks.
    static Rule compile(std::string_view json5) {
        auto r = Rule::from_config(read_ok<config::RuleConfig>(json5));
        EXPECT_TRUE(r.ok()) << json5 << " -> " << (r.ok() ? "" : r.error().one_line());
        return r.ok() ? std::move(r).value() : Rule{};
    }

    // What a rule is matched against, owning its strings. The constructor defaults let a table row
    // state just what matters to it: {"a.com:80"} means inbound "in", TCP, no protocol and no
    // query type. An empty optional stands for something that is not known about the connection.
    struct Input {
        Input(std::string t, std::string i = "in", std::optional<NetworkType> n = NetworkType::Tcp,
              std::optional<std::string> p = std::nullopt, std::optional<uint16_t> q = std::nullopt)
            : target(std::move(t)), inbound(std::move(i)), network(n), protocol(std::move(p)), query_type(q) {}
        std::string target;
        std::string inbound;
        std::optional<NetworkType> network;
        std::optional<std::string> protocol;
        std::optional<uint16_t> query_type;
    };

    // Turns an Input into the MatchInput that matches() takes and waits for the result. The
    // protocol goes in as a view into the Input's string, and both locals have to live until the
    // coroutine is done. They do, because run_async hands back the finished MatchResult before
    // this function returns.
    static MatchResult match(const Rule& rule, const Input& in) {
        TargetAddr target = addr(in.target);
        MatchInput mi{target, in.inbound, in.network,
                      in.protocol ? std::optional<std::string_view>(*in.protocol) : std::nullopt, in.query_type};
        return korvane::test::run_async([&](auto) { return rule.matches(mi); });
    }
};

// The message is the failing list's prefix followed by the first bad entry. In ["tcp", "icmp",
// "x"], tcp passes, icmp is reported and x is not mentioned. The last rows remove one broken key
// at a time and so pin the order of the checks: network, mode, ip_cidr, port_range, query_type,
// reverse, dns, outbound.
TEST_F(RuleTest, CompileErrorsNameTheListAndTheEntry) {
    struct Case {
        const char* rule;
        const char* error;  // one-line form
    };
    // The port rows follow from splitting at the first dash. "80-90-100" becomes start 80 and end
    // "90-100", so the end port is blamed for an invalid digit, and "-8" has an empty start. A
    // leading plus is accepted as a sign, which is why a bare "+" counts as an empty number and
    // not as a bad digit.
    const Case cases[] = {
        {R"({network: ["tcp", "icmp", "x"], outbound: "out"})",
         "Failed to parse network types: Unsupported NetworkType: icmp"},
        {R"({mode: ["Rule", "fast"], outbound: "out"})", "Failed to parse router modes: Unsupported RouterMode: fast"},
        // A lone address is told what it lacks.
        {R"({ip_cidr: ["10.1.2.3"], outbound: "out"})",
         "Failed to parse IP CIDR list: Invalid IP CIDR format: 10.1.2.3: a single address is written with its prefix "
         "length: 10.1.2.3/32"},
        {R"({ip_cidr: ["10.0.0.0/8", "2001:db8::1"], outbound: "out"})",
         "Failed to parse IP CIDR list: Invalid IP CIDR format: 2001:db8::1: a single address is written with its "
         "prefix length: 2001:db8::1/128"},
        {R"({ip_cidr: ["example.com"], outbound: "out"})", "Failed to parse IP CIDR list: Invalid IP CIDR format: example.com"},
        {R"({ip_cidr: ["10.0.0.0/33"], outbound: "out"})",
         "Failed to parse IP CIDR list: Invalid IP CIDR format: 10.0.0.0/33"},
        {R"({ip_cidr: ["::/129"], outbound: "out"})", "Failed to parse IP CIDR list: Invalid IP CIDR format: ::/129"},
        {R"({ip_cidr: ["10.0.0.0/"], outbound: "out"})", "Failed to parse IP CIDR list: Invalid IP CIDR format: 10.0.0.0/"},
        {R"({ip_cidr: ["example.com/8"], outbound: "out"})",
         "Failed to parse IP CIDR list: Invalid IP CIDR format: example.com/8"},
        {R"({port_range: ["90-80"], outbound: "out"})", "Failed to parse port ranges: Port range start > end: 90-80"},
        {R"({port_range: ["x-90"], outbound: "out"})",
         "Failed to parse port ranges: Invalid start port in 'x-90': invalid digit in port number"},
        {R"({port_range: ["80-"], outbound: "out"})",
         "Failed to parse port ranges: Invalid end port in '80-': empty port number"},
        {R"({port_range: ["70000"], outbound: "out"})",
         "Failed to parse port ranges: Invalid port in '70000': port number above 65535"},
        // A stray character is the reason, even after too many digits.
        {R"({port_range: ["70000x"], outbound: "out"})",
         "Failed to parse port ranges: Invalid port in '70000x': invalid digit in port number"},
        {R"({port_range: ["80-90-100"], outbound: "out"})",
         "Failed to parse port ranges: Invalid end port in '80-90-100': invalid digit in port number"},
        {R"({port_range: ["+"], outbound: "out"})", "Failed to parse port ranges: Invalid port in '+': empty port number"},
        {R"({port_range: ["-8"], outbound: "out"})",
         "Failed to parse port ranges: Invalid start port in '-8': empty port number"},
        {R"({query_type: ["a", "txt"], outbound: "out"})",
         "Failed to parse DNS query types: Unsupported DNS query type: txt"},
        {R"({reverse: "nope", outbound: "out"})", "can not find dns: nope"},
        {R"({dns: "nope", outbound: "out"})", "can not find dns: nope"},
        {R"({domain: ["example.com"]})", "require outbound in rule config"},
        {R"({outbound: "nope"})", "can not find outbound: nope"},
        // The lists are checked in a fixed order, whatever order the keys are written in.
        {R"({outbound: "nope", query_type: ["mx"], port_range: ["x"], ip_cidr: ["1.2.3.4"], mode: ["m"], network: ["n"]})",
         "Failed to parse network types: Unsupported NetworkType: n"},
        {R"({outbound: "nope", query_type: ["mx"], port_range: ["x"], ip_cidr: ["1.2.3.4"], mode: ["m"]})",
         "Failed to parse router modes: Unsupported RouterMode: m"},
        {R"({outbound: "nope", query_type: ["mx"], port_range: ["x"], ip_cidr: ["1.2.3.4"]})",
         "Failed to parse IP CIDR list: Invalid IP CIDR format: 1.2.3.4: a single address is written with its prefix "
         "length: 1.2.3.4/32"},
        {R"({outbound: "nope", query_type: ["mx"], port_range: ["x"]})",
         "Failed to parse port ranges: Invalid port in 'x': invalid digit in port number"},
        {R"({outbound: "nope", dns: "nope2", query_type: ["mx"]})",
         "Failed to parse DNS query types: Unsupported DNS query type: mx"},
        {R"({outbound: "nope", dns: "nope2", reverse: "nope3"})", "can not find dns: nope3"},
        {R"({outbound: "nope", dns: "nope2"})", "can not find dns: nope2"},
    };
    for (const auto& c : cases) {
        // No key path is passed here, so the expected texts begin directly with the reason.
        auto r = Rule::from_config(read_ok<config::RuleConfig>(c.rule));
        // Has to be fatal, since error() is read next. A row that compiles by mistake therefore
        // ends the test, and the rows after it are not tried.
        ASSERT_FALSE(r.ok()) << c.rule;
        EXPECT_EQ(r.error().one_line(), c.error) << c.rule;
    }
}

// Given the rule's key path, each error leads with the key it is about.
TEST_F(RuleTest, CompileErrorsLeadWithTheKeyPath) {
    // The text after the path is the same as without one. The path matters most for reverse and
    // dns, which both say "can not find dns: nope" and can be told apart by their key alone. A
    // missing outbound is reported under .outbound even though the rule has no such key.
    const std::pair<const char*, const char*> cases[] = {
        {R"({network: ["tcpp"], outbound: "out"})",
         "router.rules[3].network: Failed to parse network types: Unsupported NetworkType: tcpp"},
        {R"({mode: ["fast"], outbound: "out"})", "router.rules[3].mode: Failed to parse router modes: Unsupported RouterMode: fast"},
        {R"({port_range: ["9000-8000"], outbound: "out"})",
         "router.rules[3].port_range: Failed to parse port ranges: Port range start > end: 9000-8000"},
        {R"({query_type: ["mx"], outbound: "out"})",
         "router.rules[3].query_type: Failed to parse DNS query types: Unsupported DNS query type: mx"},
        {R"({reverse: "nope", outbound: "out"})", "router.rules[3].reverse: can not find dns: nope"},
        {R"({dns: "nope", outbound: "out"})", "router.rules[3].dns: can not find dns: nope"},
        {R"({domain: ["a"]})", "router.rules[3].outbound: require outbound in rule config"},
        {R"({outbound: "drect"})", "router.rules[3].outbound: can not find outbound: drect"},
    };
    for (const auto& [rule, error] : cases) {
        // The path is plain text chosen by the caller. The rule under test is not part of any
        // router config, so the index 3 just has to come back unchanged.
        auto r = Rule::from_config(read_ok<config::RuleConfig>(rule), "router.rules[3]");
        ASSERT_FALSE(r.ok()) << rule;
        EXPECT_EQ(r.error().one_line(), error) << rule;
    }
}

TEST_F(RuleTest, CompiledListsKeepTheirValues) {
    // The spellings are varied on purpose: network and mode names are accepted in other letter
    // cases, blanks around a range and its numbers are dropped, and a plus sign is allowed. A
    // single port becomes a range with equal ends, so "+443" compiles to {443, 443}, the same
    // shape that "7-7" gives.
    Rule r = compile(R"({network: ["tcp", "UDP"], mode: ["Rule", "PROXY"], query_type: [],
        ip_cidr: ["10.1.2.3/8", "2001:db8::/32"], port_range: [" 80 - 90 ", "+443", "7-7"],
        reverse: "fake", dns: "fake", outbound: "out"})");
    EXPECT_EQ(r.network, (std::vector{NetworkType::Tcp, NetworkType::Udp}));
    EXPECT_EQ(r.modes, (std::vector{config::RouterMode::Rule, config::RouterMode::Proxy}));
    EXPECT_TRUE(r.query_type.empty());
    // Fatal, because the elements are indexed right below.
    ASSERT_EQ(r.ip_cidr.size(), 2u);
    EXPECT_EQ(r.ip_cidr[0].address.to_string(), "10.1.2.3");  // host bits stay as written
    EXPECT_EQ(r.ip_cidr[0].prefix_len, 8);
    EXPECT_EQ(r.port_range, (std::vector<PortRange>{{80, 90}, {443, 443}, {7, 7}}));
    EXPECT_EQ(r.outbound->tag(), "out");
    EXPECT_EQ(r.dns->tag(), "fake");
    EXPECT_EQ(r.reverse->tag(), "fake");
    // The mode is a question of its own, asked through applies_in(), as the input given to
    // matches() carries none. The list holds Rule and Proxy, so Direct is turned down here, while
    // the empty list on the next line does not restrict the mode.
    EXPECT_FALSE(r.applies_in(config::RouterMode::Direct));
    EXPECT_TRUE(compile(R"({mode: [], outbound: "out"})").applies_in(config::RouterMode::Direct));
}

TEST_F(RuleTest, MatchingTable) {
    using NT = NetworkType;
    struct Case {
        const char* rule;
        Input in;
        bool matched;
    };
    const Case cases[] = {
        {R"({outbound: "out"})", {"example.com:443"}, true},
        {R"({outbound: "out"})", {"1.2.3.4:80", "x", std::nullopt}, true},
        {R"({domain: [], domain_suffix: [], inbounds: [], ip_cidr: [], port: [], port_range: [], network: [],
             protocol: [], query_type: [], geoip: [], mode: [], outbound: "out"})",
         {"1.2.3.4:80", "x", std::nullopt}, true},
        // Suffixes need no label boundary and are case-sensitive.
        {R"({domain_suffix: ["example.com"], outbound: "out"})", {"example.com:80"}, true},
        {R"({domain_suffix: ["example.com"], outbound: "out"})", {"a.example.com:80"}, true},
        {R"({domain_suffix: ["example.com"], outbound: "out"})", {"myexample.com:80"}, true},
        {R"({domain_suffix: ["example.com"], outbound: "out"})", {"Example.com:80"}, false},
        {R"({domain_suffix: ["example.com"], outbound: "out"})", {"com:80"}, false},
        {R"({domain: ["example.com"], outbound: "out"})", {"a.example.com:80"}, false},
        {R"({domain: ["x.org"], domain_suffix: ["example.com"], outbound: "out"})", {"x.org:80"}, true},
        // A host-name list never takes an IP target, an address list never a name.
        {R"({domain: ["example.com"], ip_cidr: ["10.0.0.0/8"], outbound: "out"})", {"10.0.0.1:80"}, false},
        {R"({ip_cidr: ["10.0.0.0/8"], outbound: "out"})", {"example.com:80"}, false},
        {R"({ip_cidr: ["10.1.2.3/8"], outbound: "out"})", {"10.0.0.0:80"}, true},
        {R"({ip_cidr: ["10.1.2.3/8"], outbound: "out"})", {"10.255.255.255:80"}, true},
        {R"({ip_cidr: ["10.1.2.3/8"], outbound: "out"})", {"11.0.0.0:80"}, false},
        {R"({ip_cidr: ["10.1.2.3/8"], outbound: "out"})", {"[::ffff:10.0.0.1]:80"}, false},
        {R"({ip_cidr: ["10.0.0.0/9"], outbound: "out"})", {"10.127.0.1:80"}, true},
        {R"({ip_cidr: ["10.0.0.0/9"], outbound: "out"})", {"10.128.0.1:80"}, false},
        {R"({ip_cidr: ["2001:db8::/32"], outbound: "out"})", {"[2001:db8::1]:80"}, true},
        {R"({ip_cidr: ["2001:db8::/32"], outbound: "out"})", {"[2001:db9::1]:80"}, false},
        {R"({ip_cidr: ["0.0.0.0/0"], outbound: "out"})", {"[::1]:80"}, false},
        // `port` and `port_range` form one criterion.
        {R"({port: [443], port_range: ["8000-8100"], outbound: "out"})", {"a.com:443"}, true},
        {R"({port: [443], port_range: ["8000-8100"], outbound: "out"})", {"a.com:8000"}, true},
        {R"({port: [443], port_range: ["8000-8100"], outbound: "out"})", {"1.2.3.4:8100"}, true},
        {R"({port: [443], port_range: ["8000-8100"], outbound: "out"})", {"a.com:7999"}, false},
        {R"({port: [443], port_range: ["8000-8100"], outbound: "out"})", {"a.com:8101"}, false},
        {R"({port: [443], port_range: ["8000-8100"], outbound: "out"})", {"a.com:80"}, false},
        {R"({inbounds: ["a", "b"], outbound: "out"})", {"a.com:80", "b"}, true},
        {R"({inbounds: ["a"], outbound: "out"})", {"a.com:80", "A"}, false},
        {R"({network: ["udp"], outbound: "out"})", {"a.com:80", "in", NT::Udp}, true},
        {R"({network: ["udp"], outbound: "out"})", {"a.com:80", "in", NT::Tcp}, false},
        {R"({network: ["udp"], outbound: "out"})", {"a.com:80", "in", std::nullopt}, false},
        {R"({protocol: ["dns"], outbound: "out"})", {"a.com:53", "in", NT::Udp}, false},
        {R"({protocol: ["dns"], outbound: "out"})", {"a.com:53", "in", NT::Udp, "dns"}, true},
        {R"({protocol: ["DNS"], outbound: "out"})", {"a.com:53", "in", NT::Udp, "dns"}, false},
        {R"({query_type: ["AAAA"], outbound: "out"})", {"a.com:53", "in", NT::Udp, "dns", kQueryTypeAAAA}, true},
        {R"({query_type: ["AAAA"], outbound: "out"})", {"a.com:53", "in", NT::Udp, "dns", kQueryTypeA}, false},
        {R"({query_type: ["AAAA"], outbound: "out"})", {"a.com:53", "in", NT::Udp}, false},
        // The reverse server decides for IP targets, and its rule ignores its geoip list.
        {R"({reverse: "fake", outbound: "out"})", {"example.com:80"}, false},
        {R"({reverse: "fake", outbound: "out"})", {"127.0.0.78:80"}, false},
        {R"({reverse: "fake", geoip: ["missing"], outbound: "out"})", {"127.0.0.77:80"}, true},
        {R"({reverse: "fake", port: [81], outbound: "out"})", {"127.0.0.77:80"}, false},
    };
    for (const auto& c : cases) {
        Rule rule = compile(c.rule);
        // Not fatal, so one run reports all the rows that are wrong, each with its rule and
        // target.
        EXPECT_EQ(match(rule, c.in).matched, c.matched) << c.rule << " with " << c.in.target;
    }
}

TEST_F(RuleTest, ReverseMatchGivesTheDomainAtTheTargetPort) {
    // The port of 8443 comes from the target and the name from the server's answer for 127.0.0.77.
    MatchResult m = match(compile(R"({reverse: "fake", outbound: "out"})"), {"127.0.0.77:8443"});
    ASSERT_TRUE(m.matched);
    // Fatal, since the substitute is dereferenced next.
    ASSERT_TRUE(m.substitute);
    EXPECT_EQ(m.substitute->to_string(), "example.com:8443");
    // A match alone does not produce a substitute. Without `reverse` the same address matches and
    // stays as it is.
    EXPECT_FALSE(match(compile(R"({outbound: "out"})"), {"127.0.0.77:8443"}).substitute);
}

// Unknown tags and failed evaluations are logged on every attempt and skipped.
TEST_F(RuleTest, GeoipTagsAreTriedInOrder) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("korvane_rule_geoip_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The network is labelled ZZ here, while the tag in the config below lists zz. The matches
    // further down hold across that difference in case.
    router::testing::write_mmdb(dir / "c.mmdb", 4, {"127.0.0.0/24=ZZ"});
    config::GeoipDBConfig db_cfg;
    db_cfg.type = "mmdb";
    db_cfg.path = (dir / "c.mmdb").string();
    auto made = router::GeoipDb::create("world", db_cfg);
    ASSERT_TRUE(made.ok()) << made.error().one_line();
    auto db = std::move(made).value();
    // The database is loaded before it is registered, so the tag set up below finds it ready for
    // lookups.
    auto loaded = korvane::test::run_async([&](auto) { return db->load_or_download(); });
    ASSERT_TRUE(loaded.ok()) << loaded.error().one_line();
    router::register_geoip_db("world", db);
    config::Config c;
    // The tag "zz" points at the database by the name "world" and resolves domain targets through
    // the server "fake".
    c.router.geoip["zz"] = config::GeoipConfig{"world", {"zz"}, "fake", 60, std::nullopt};
    auto step = router::init_geoip_step(c);
    ASSERT_TRUE(step.ok()) << step.error().one_line();

    // Capturing starts after the setup, so the counts below cover the matches alone.
    korvane::test::LogCapture logs;
    // This compiles although "nowhere" does not exist. Geoip tags are looked up when a target is
    // matched, unlike the outbound and DNS tags, which have to exist at compile time.
    Rule rule = compile(R"({geoip: ["nowhere", "zz"], outbound: "out"})");
    EXPECT_TRUE(match(rule, {"127.0.0.5:80"}).matched);
    EXPECT_TRUE(match(rule, {"127.0.0.6:80"}).matched);
    EXPECT_FALSE(match(rule, {"127.0.1.5:80"}).matched);
    EXPECT_EQ(logs.count("can not find geoip tag [nowhere]: can not find geoip: nowhere"), 3u);
    // A domain target has to be resolved first; through a server that cannot, the tag fails.
    EXPECT_FALSE(match(rule, {"example.com:80"}).matched);
    EXPECT_EQ(logs.count("can not find geoip [zz]: "), 1u);

    // These registries outlive the test, so the entries are removed here, the tags before the
    // databases they refer to and the file after both.
    router::clear_geoips();
    router::clear_geoip_dbs();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::proxy
