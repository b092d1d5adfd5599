/*
 * Tests the country matcher that routing rules use, together with the DNS servers, caches and
 * database it depends on. A target's address is taken directly, or its name is resolved through
 * the configured DNS server; the address is looked up in the database and the code compared with
 * the configured list. With a cache configured, the yes or no is stored per host and later answers
 * skip both lookups. A local dnsmasq supplies real DNS answers, and log lines show which steps
 * ran. The fixture builds caches first, then DNS, then the database, because each matcher finds
 * them by tag at creation.
 */
#include "proxy/router/geoip.hpp"

#include "config/config_test_util.hpp"
#include "support/log_capture.hpp"
#include "cache/cache.hpp"
#include "cache/disk_store.hpp"
#include "dns/registry.hpp"
#include "proxy/router/geoip_test_util.hpp"
#include "proxy/router/router.hpp"

namespace korvane::proxy::router::testing {
namespace {

namespace asio = boost::asio;

// Extends the database fixture with a DNS server, several caches and a loaded database under the
// tag "world".
class GeoipTest : public GeoipDbTest {
protected:
    static void SetUpTestSuite() {
        dnsmasq_ = new dns::test::Dnsmasq({"--host-record=cn.test,1.0.0.9", "--host-record=us.test,2.0.0.9",
                                           "--host-record=hk.test,3.0.0.9"});
    }
    static void TearDownTestSuite() { delete dnsmasq_; }

    void SetUp() override {
        GeoipDbTest::SetUp();
        ASSERT_TRUE(dnsmasq_->running());
        write_mmdb(file("c.mmdb"), 4, {"1.0.0.0/24=CN", "2.0.0.0/24=us", "3.0.0.0/24=HK"});
        config::Config cfg;
        cfg.cache["mem"].memory_size = 64;
        cfg.cache["answers"].memory_size = 64;
        cfg.cache["disk"].path = file("answers.db").string();
        // This cache cannot be opened because its directory is missing. Setup still succeeds; the
        // failure appears when a matcher asks for the tag.
        cfg.cache["broken"].path = (dir_ / "no-such-dir" / "x.db").string();
        ASSERT_TRUE(cache::init_cache(cfg).ok());
        auto& local = cfg.dns.servers["local"];
        local.type = "udp";
        local.address = dnsmasq_->address();
        local.port = dnsmasq_->port();
        local.outbound = "default_server";
        // The same upstream server, but with its answers kept in a cache of their own, apart from
        // the matcher's result cache.
        cfg.dns.servers["cached"] = local;
        cfg.dns.servers["cached"].cache = "answers";
        cfg.dns.servers["fake"].type = "fakeip";
        cfg.dns.servers["fake"].cache = "mem";
        cfg.dns.default_server = "local";
        ASSERT_TRUE(dns::init_dns(cfg).ok());
        cfg.router.db["world"] = db_config("c.mmdb");
        ASSERT_TRUE(run(init_geoip_db_step(cfg)).ok());
    }
    // Takes things down in reverse order: the matchers first, then the DNS servers, then what the
    // base fixture set up.
    void TearDown() override {
        clear_geoips();
        dns::clear_dns_servers();
        GeoipDbTest::TearDown();
    }
    static inline dns::test::Dnsmasq* dnsmasq_ = nullptr;

    // Builds a valid config that a test then changes in one place. The lifetime is in seconds, one
    // hour by default, and without a cache tag each evaluation does the full lookup.
    static config::GeoipConfig entry(std::vector<std::string> codes, std::optional<std::string> cache = std::nullopt,
                                     uint64_t ttl = 3600) {
        config::GeoipConfig e;
        e.db = "world";
        e.ip_country = std::move(codes);
        e.dns = "local";
        e.ttl = ttl;
        e.cache = std::move(cache);
        return e;
    }
    GeoipPtr matcher(const config::GeoipConfig& e) { return Geoip::create("cn", e).value(); }
    // `target` is "host:port" or "[v6]:port".
    std::string answer(const Geoip& g, const std::string& target) {
        return run(describe(g, TargetAddr::parse(target).value()));
    }
    // The target is taken by value so that the coroutine keeps its own copy across the wait. The
    // matcher is only referenced and must outlive the call.
    static asio::awaitable<std::string> describe(const Geoip& g, TargetAddr target) {
        auto r = co_await g.matches(target);
        if (!r.ok()) co_return "error: " + r.error().one_line();
        co_return r.value() ? "yes" : "no";
    }
};

// The checks run in the order required dns, known dns, cache, database. Where a config has a
// second fault, the unknown database, the error must name the earlier one.
TEST_F(GeoipTest, ConstructionChecksInOrder) {
    auto no_dns = entry({"cn"});
    no_dns.dns.reset();
    no_dns.db = "nowhere";
    EXPECT_EQ(Geoip::create("cn", no_dns).error().one_line(), "geoip 'cn' requires dns");

    auto bad_dns = entry({"cn"});
    bad_dns.dns = "remote";
    EXPECT_EQ(Geoip::create("cn", bad_dns).error().one_line(), "can not find dns: remote");

    auto bad_cache = entry({"cn"}, "broken");
    bad_cache.db = "nowhere";
    auto failed = Geoip::create("cn", bad_cache);
    EXPECT_EQ(failed.error().message(), "geoip 'cn' can not find cache tag");
    EXPECT_FALSE(failed.error().causes().empty());

    auto bad_db = entry({"cn"});
    bad_db.db = "nowhere";
    EXPECT_EQ(Geoip::create("cn", bad_db).error().one_line(), "can not find db: nowhere");

    auto ok = Geoip::create("cn", entry({"cn", "Hk"}));
    ASSERT_TRUE(ok.ok());
    // Codes are upper-cased at creation, so "cn" and "Hk" become CN and HK.
    EXPECT_EQ(ok.value()->ip_country(), (std::vector<std::string>{"CN", "HK"}));
    // The table name carries the tag, the DNS server and the country list, so matchers that differ
    // in one of them do not share cached answers.
    EXPECT_EQ(geoip_cache_table("cn", "local", {"CN", "HK"}), "geoip|tag:cn,dns:local,ip_country:CN/HK");
}

TEST_F(GeoipTest, MatchesTheCountryOfTheAddressOrOfTheResolvedName) {
    LogCapture log;
    // The list becomes CN, US and UNKNOWN. The stored "us" and the placeholder "unknown" are
    // compared exactly, so neither matches its upper-case form.
    auto g = matcher(entry({"cn", "us", "unknown"}));
    struct Case {
        const char* target;
        const char* expected;
    } cases[] = {
        {"1.0.0.1:80", "yes"},
        {"2.0.0.1:80", "no"},  // stored as "us": codes are compared as stored
        {"9.9.9.9:80", "no"},  // "unknown" never matches: the list is upper-cased
        {"[2001:db8::1]:443", "no"},  // the IPv4-only database fails the lookup
        {"cn.test:443", "yes"},
        {"hk.test:443", "no"},
        {"nx.test:53", "error: DNS lookup failed for: nx.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(*g, c.target), c.expected) << c.target;
    const std::string text = log.text();
    for (const char* line : {
             "Cache MISS for 1.0.0.1(1.0.0.1), Geoip Result: true, cost: ",
             "Cache MISS for cn.test(1.0.0.9), Geoip Result: true, cost: ",
             "resolved ip: 1.0.0.9, cost: ",
             "GeoIP lookup failed for IP 2001:db8::1 (took ",
             "Cache MISS for 2001:db8::1(2001:db8::1), Geoip Result: false, cost: ",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // IP targets are never resolved.
    EXPECT_EQ(log.count("resolved ip: "), 2u);
    // A name that does not resolve ends in an error before there is a result to log.
    EXPECT_EQ(log.count("Cache MISS for nx.test"), 0u);

    // A FakeIP server has no way to resolve a name; IP targets are unaffected.
    auto fake = entry({"cn"});
    fake.dns = "fake";
    auto via_fake = matcher(fake);
    EXPECT_TRUE(answer(*via_fake, "cn.test:80").starts_with("error: ")) << answer(*via_fake, "cn.test:80");
    EXPECT_EQ(answer(*via_fake, "1.0.0.1:80"), "yes");
}

TEST_F(GeoipTest, CachedAnswersSkipDnsAndDatabase) {
    LogCapture log;
    // The entry names a cache, so the first answer is stored there and the second is read from it.
    auto g = matcher(entry({"cn"}, "mem"));
    EXPECT_EQ(answer(*g, "cn.test:80"), "yes");
    // Another port is the same host: the cached answer serves.
    EXPECT_EQ(answer(*g, "cn.test:443"), "yes");
    // Two evaluations, but one DNS query and one database lookup: the second took both from the
    // cached result.
    EXPECT_EQ(log.count("resolved ip: "), 1u);
    EXPECT_EQ(log.count("GeoIP result for 1.0.0.9"), 1u);
    EXPECT_EQ(log.count("Cache HIT from Memory for cn.test(true)["), 1u);

    // A failed lookup leaves nothing behind.
    EXPECT_EQ(answer(*g, "nx.test:80"), "error: DNS lookup failed for: nx.test");
    // Asks again because a cached failure would show only on the second call.
    EXPECT_EQ(answer(*g, "nx.test:80"), "error: DNS lookup failed for: nx.test");
    EXPECT_EQ(log.count("Cache HIT from Memory for nx.test"), 0u);

    // A lifetime of 0 is expired at once: every evaluation misses.
    auto brief = matcher(entry({"hk"}, "mem", 0));
    // An address target goes through the cache too, so the two misses come from the lifetime and
    // not from a path without a cache.
    EXPECT_EQ(answer(*brief, "3.0.0.1:80"), "yes");
    EXPECT_EQ(answer(*brief, "3.0.0.1:80"), "yes");
    EXPECT_EQ(log.count("Cache MISS for 3.0.0.1(3.0.0.1)"), 2u);
}

TEST_F(GeoipTest, DiskCacheAnswersAfterARestartUnderItsTable) {
    EXPECT_EQ(answer(*matcher(entry({"hk"}, "disk")), "hk.test:443"), "yes");
    // Closing the stores stands in for a restart: the second matcher is a new object and can get
    // its answer only from the file on disk.
    cache::close_disk_stores();
    {
        LogCapture log;
        EXPECT_EQ(answer(*matcher(entry({"hk"}, "disk")), "hk.test:443"), "yes");
        // No DNS query was made, so the answer did come from the stored entry.
        EXPECT_EQ(log.count("resolved ip: "), 0u);
        const std::string text = log.text();
        const std::string hit = "Cache HIT from Disk for hk.test(true)[";
        const auto at = text.find(hit);
        ASSERT_NE(at, std::string::npos) << text;
        // The remaining lifetime is whole seconds of a one-hour answer.
        const std::string left = text.substr(at + hit.size(), 10);
        // Ten characters cover the number and the closing "s],". A second may pass between storing
        // and reading, so 3599 is accepted as well as 3600.
        EXPECT_TRUE(left == "3600.00s]," || left == "3599.00s],") << left;
    }
    // Another list of countries is another table: it starts empty.
    LogCapture log;
    EXPECT_EQ(answer(*matcher(entry({"hk", "cn"}, "disk")), "hk.test:443"), "yes");
    EXPECT_EQ(log.count("resolved ip: "), 1u);
}

// The lookups a rule makes for a connection belong to that connection: its span is on each line,
// also once a lookup has waited for the DNS server's answer.
TEST_F(GeoipTest, LookupLinesOfARoutedConnectionCarryItsSpan) {
    config::Config cfg;
    // Only the "hk" matcher caches its result. "cn" has no cache, so on the second connection it
    // asks DNS again and is answered by the DNS server's own cache.
    cfg.router.geoip["hk"] = entry({"hk"}, "mem");
    cfg.router.geoip["hk"].dns = "cached";
    cfg.router.geoip["cn"] = entry({"cn"});
    cfg.router.geoip["cn"].dns = "cached";
    ASSERT_TRUE(init_geoip_step(cfg).ok());
    auto router = Router::create(config::testing::read_ok<config::RouterConfig>(
                                     R"({rules: [{geoip: ["hk"], outbound: "mirror"}, {geoip: ["cn"], outbound: "mirror"}]})"))
                      .value();
    // Routes one connection to cn.test. The port appears in the span as the source address and so
    // tells the two connections apart in the log.
    auto route = [&](uint16_t port) {
        auto span = std::make_shared<log::LiveSpan>(
            "tcp", std::initializer_list<log::LiveSpan::Declared>{
                       {"i", "in"}, {"s", "127.0.0.1:" + std::to_string(port)}, {"d", std::nullopt}});
        auto target = TargetAddr::parse("cn.test:443").value();
        // The lambda captures nothing and takes its inputs as parameters, because a coroutine
        // keeps parameters in its frame but not the captures of a temporary closure. The shared
        // pointer holds the span alive while a lookup waits; the route context gets only a raw
        // pointer.
        auto decision = run([](const Router& r, TargetAddr t, log::SpanPtr s) -> asio::awaitable<RouteDecision> {
            co_return co_await r.select_outbound(RouteContext{"in", NetworkType::Tcp, t, std::nullopt, s.get()});
        }(*router, target, span));
        // Rule 0 wants HK and says no, rule 1 wants CN and matches. Both matchers therefore run
        // for each connection.
        EXPECT_EQ(decision.matched_rule_index, std::optional<uint64_t>(1));
    };
    korvane::test::LogCapture log;
    route(1001);  // every answer fresh: the matcher caches "not HK", the DNS server the address
    const std::vector<std::string> first = log.lines();
    // Cleared so that the second list holds only lines from the second connection.
    log.clear();
    route(1002);  // both from the caches
    const std::vector<std::string> second = log.lines();
    struct Case {
        const std::vector<std::string>& lines;
        const char* line;
    } cases[] = {
        {first, "Cache MISS for cn.test(1.0.0.9), Geoip Result: false"},
        {first, "resolved for cn.test([1.0.0.9])"},
        {first, "resolved ip: 1.0.0.9"},
        {first, "GeoIP result for 1.0.0.9: CN"},
        {first, "Cache MISS for cn.test(1.0.0.9), Geoip Result: true"},
        {second, "Cache HIT from Memory for cn.test(false)["},
        {second, "hit dns cache from Memory("},
        {second, "resolved ip: 1.0.0.9"},
        {second, "Cache MISS for cn.test(1.0.0.9), Geoip Result: true"},
    };
    for (const auto& c : cases) {
        // Comparing addresses tells which of the two lists the row refers to, and with it the port
        // its span must show. The declared field "d" has no value and does not appear.
        const std::string span = &c.lines == &first ? "tcp{i=in s=127.0.0.1:1001}:" : "tcp{i=in s=127.0.0.1:1002}:";
        size_t seen = 0;
        for (const auto& line : c.lines) {
            if (line.find(c.line) == std::string::npos) continue;
            ++seen;
            EXPECT_NE(line.find(span), std::string::npos) << line;
        }
        // Without this count a line that was never logged would pass unnoticed, as the loop would
        // check nothing.
        EXPECT_GE(seen, 1u) << c.line;
    }
}

TEST_F(GeoipTest, StartStepRegistersEveryMatcher) {
    EXPECT_EQ(get_geoip("cn").error().one_line(), "can not find geoip: cn");
    config::Config cfg;
    cfg.router.geoip["cn"] = entry({"cn"});
    cfg.router.geoip["hk"] = entry({"hk"});
    ASSERT_TRUE(init_geoip_step(cfg).ok());
    EXPECT_EQ(get_geoip("hk").value()->ip_country(), std::vector<std::string>{"HK"});
    cfg.router.geoip["xx"] = entry({"xx"});
    // Removes the DNS tag from the added entry, so a second run of the step must stop with that
    // matcher's creation error.
    cfg.router.geoip["xx"].dns.reset();
    EXPECT_EQ(init_geoip_step(cfg).error().one_line(), "geoip 'xx' requires dns");
    clear_geoips();
    EXPECT_FALSE(get_geoip("cn").ok());
}

}  // namespace
}  // namespace korvane::proxy::router::testing
