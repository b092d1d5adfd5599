/*
 * Tests matching a target's country against a list of codes, using a small database written for
 * each test and a resolver that answers from a table. SetUp loads the database, installs the
 * resolver lookup and configures three caches, because creating a matcher looks all of these up by
 * tag. A target then goes through the cache, if one is set, then through DNS if it is a name, and
 * then through the database. The tests tell these stages apart by the resolver's call count and by
 * log lines.
 */
#include "proxy/router/geoip.hpp"

#include "cache/cache.hpp"
#include "cache/disk_store.hpp"
#include "geoip_test_util.hpp"

namespace korvane::proxy::router::testing {
namespace {

namespace asio = boost::asio;
using Addresses = std::vector<asio::ip::address>;

// Answers names from a table; counts the lookups.
class FakeResolver : public GeoipResolver {
public:
    asio::awaitable<Result<Addresses>> lookup(std::string name) override {
        // Counted before the search, so failed lookups count as well.
        ++calls;
        auto it = answers.find(name);
        if (it == answers.end()) co_return Error("no such name");
        co_return it->second;
    }
    std::map<std::string, Addresses> answers;
    std::atomic<int> calls{0};
};

// Global because lookup_resolver is a plain function and has nowhere else to find it. SetUp
// replaces it, so each test starts with an empty table and a count of 0.
std::shared_ptr<FakeResolver> g_resolver;

// Knows a single tag, "local"; others give the error that a matcher is expected to pass on.
Result<std::shared_ptr<GeoipResolver>> lookup_resolver(std::string_view tag) {
    if (tag == "local") return std::shared_ptr<GeoipResolver>(g_resolver);
    return Error(fmt::format("can not find dns: {}", tag));
}

class GeoipTest : public GeoipDbTest {
protected:
    void SetUp() override {
        GeoipDbTest::SetUp();
        g_resolver = std::make_shared<FakeResolver>();
        install_geoip_resolver_lookup(lookup_resolver);
        // The codes are written in mixed case on purpose: "us" stays lower case in the database,
        // while a matcher upper-cases its list.
        write_mmdb(file("c.mmdb"), 4, {"1.0.0.0/24=CN", "2.0.0.0/24=us", "3.0.0.0/24=HK"});
        config::Config cfg;
        cfg.router.db["world"] = db_config("c.mmdb");
        ASSERT_TRUE(run(init_geoip_db_step(cfg)).ok());
        config::Config caches;
        caches.cache["mem"].memory_size = 64;
        caches.cache["disk"].path = file("answers.db").string();
        // The parent directory does not exist, so this store cannot be opened. init_cache() still
        // succeeds; the failure shows when a matcher asks for the cache.
        caches.cache["broken"].path = (dir_ / "no-such-dir" / "x.db").string();
        ASSERT_TRUE(cache::init_cache(caches).ok());
    }
    void TearDown() override {
        clear_geoips();
        GeoipDbTest::TearDown();
        g_resolver.reset();
    }

    // Without a cache argument each evaluation goes to the resolver and the database again, which
    // keeps the call counts simple.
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
    // Keeps three outcomes apart: a failed resolution is an error and must not be read as "no".
    static asio::awaitable<std::string> describe(const Geoip& g, TargetAddr target) {
        auto r = co_await g.matches(target);
        if (!r.ok()) co_return "error: " + r.error().one_line();
        co_return r.value() ? "yes" : "no";
    }
};

TEST_F(GeoipTest, ConstructionChecksInOrder) {
    // Two settings are wrong at once, so the error shows which is checked first: the missing dns
    // is reported before the unknown database.
    auto no_dns = entry({"cn"});
    no_dns.dns.reset();
    no_dns.db = "nowhere";
    EXPECT_EQ(Geoip::create("cn", no_dns).error().one_line(), "geoip 'cn' requires dns");

    auto bad_dns = entry({"cn"});
    bad_dns.dns = "remote";
    EXPECT_EQ(Geoip::create("cn", bad_dns).error().one_line(), "can not find dns: remote");

    // Again two faults: the cache is opened before the database is looked up.
    auto bad_cache = entry({"cn"}, "broken");
    bad_cache.db = "nowhere";
    auto failed = Geoip::create("cn", bad_cache);
    // Compares message() without the causes, since the cause comes from the failed opening of the
    // store; the next check just asks that there is one.
    EXPECT_EQ(failed.error().message(), "geoip 'cn' can not find cache tag");
    EXPECT_FALSE(failed.error().causes().empty());

    auto bad_db = entry({"cn"});
    bad_db.db = "nowhere";
    EXPECT_EQ(Geoip::create("cn", bad_db).error().one_line(), "can not find db: nowhere");

    auto ok = Geoip::create("cn", entry({"cn", "Hk"}));
    ASSERT_TRUE(ok.ok());
    // Codes are upper-cased and keep their configured order, and both go into the cache table's
    // name.
    EXPECT_EQ(ok.value()->ip_country(), (std::vector<std::string>{"CN", "HK"}));
    EXPECT_EQ(geoip_cache_table("cn", "local", {"CN", "HK"}), "geoip|tag:cn,dns:local,ip_country:CN/HK");
}

TEST_F(GeoipTest, MatchesTheCountryOfTheAddressOrOfTheFirstResolvedAddress) {
    LogRecorder log;
    g_resolver->answers["cn.example"] = {asio::ip::make_address("1.0.0.9"), asio::ip::make_address("2.0.0.9")};
    g_resolver->answers["us.example"] = {asio::ip::make_address("2.0.0.9"), asio::ip::make_address("1.0.0.9")};
    g_resolver->answers["void.example"] = {};
    // The list becomes CN, US and UNKNOWN, so neither the stored "us" nor an address with no entry
    // can match it.
    auto g = matcher(entry({"cn", "us", "unknown"}));
    struct Case {
        const char* host;
        const char* expected;
    } cases[] = {
        {"1.0.0.1:80", "yes"},
        {"2.0.0.1:80", "no"},  // stored as "us": codes are compared as stored
        {"9.9.9.9:80", "no"},  // "unknown" never matches: the list is upper-cased
        {"[2001:db8::1]:443", "no"},  // the IPv4-only database fails the lookup
        {"cn.example:443", "yes"},
        {"us.example:443", "no"},  // only the first address counts
        {"void.example:53", "error: DNS lookup failed for: void.example"},
        {"gone.example:1", "error: no such name"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(*g, c.host), c.expected) << c.host;
    // IP targets are never resolved.
    EXPECT_EQ(g_resolver->calls, 4);
    const std::string text = log.text();
    for (const char* line : {
             "Cache MISS for 1.0.0.1(1.0.0.1), Geoip Result: true, cost: ",
             "Cache MISS for cn.example(1.0.0.9), Geoip Result: true, cost: ",
             "resolved ip: 1.0.0.9, cost: ",
             "GeoIP lookup failed for IP 2001:db8::1 (took ",
             "Cache MISS for 2001:db8::1(2001:db8::1), Geoip Result: false, cost: ",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // An empty DNS answer ends the evaluation with an error before any country result is logged.
    EXPECT_EQ(log.count("Cache MISS for void.example"), 0u);
}

TEST_F(GeoipTest, CachedAnswersSkipDnsAndDatabase) {
    LogRecorder log;
    g_resolver->answers["cn.example"] = {asio::ip::make_address("1.0.0.9")};
    // Uses the memory cache, so the second question about the same host should reach neither the
    // resolver nor the database.
    auto g = matcher(entry({"cn"}, "mem"));
    EXPECT_EQ(answer(*g, "cn.example:80"), "yes");
    // Another port is the same host: the cached answer serves.
    EXPECT_EQ(answer(*g, "cn.example:443"), "yes");
    // The first question made the one call; the port is not part of the cache key.
    EXPECT_EQ(g_resolver->calls, 1);
    EXPECT_EQ(log.count("GeoIP result for 1.0.0.9"), 1u);
    EXPECT_NE(log.text().find("Cache HIT from Memory for cn.example(true)["), std::string::npos);

    // A failed lookup leaves nothing behind.
    EXPECT_EQ(answer(*g, "gone.example:80"), "error: no such name");
    EXPECT_EQ(answer(*g, "gone.example:80"), "error: no such name");
    // One call for cn.example plus one for each of the two failures, which were not cached.
    EXPECT_EQ(g_resolver->calls, 3);

    // A lifetime of 0 is expired at once: every evaluation misses.
    auto brief = matcher(entry({"hk"}, "mem", 0));
    EXPECT_EQ(answer(*brief, "3.0.0.1:80"), "yes");
    EXPECT_EQ(answer(*brief, "3.0.0.1:80"), "yes");
    // With a lifetime of 0 both evaluations go to the database, although the first has just stored
    // its answer.
    EXPECT_EQ(log.count("Cache MISS for 3.0.0.1(3.0.0.1)"), 2u);
}

TEST_F(GeoipTest, DiskCacheAnswersAfterARestartUnderItsTable) {
    g_resolver->answers["hk.example"] = {asio::ip::make_address("3.0.0.9")};
    EXPECT_EQ(answer(*matcher(entry({"hk"}, "disk")), "hk.example:443"), "yes");
    // Stands in for a restart: the next matcher has to reopen the file and find the answer there.
    cache::close_disk_stores();
    {
        LogRecorder log;
        EXPECT_EQ(answer(*matcher(entry({"hk"}, "disk")), "hk.example:443"), "yes");
        // Still the one call from before the stores were closed, so the answer came from disk.
        EXPECT_EQ(g_resolver->calls, 1);
        const std::string text = log.text();
        // The searched text is 41 characters long, so at + 41 is where the remaining lifetime
        // starts. The 10 characters compared there are "3600.00s],", or "3599.00s]," if a second
        // has passed.
        const auto at = text.find("Cache HIT from Disk for hk.example(true)[");
        ASSERT_NE(at, std::string::npos) << text;
        // The remaining lifetime is whole seconds of a one-hour answer.
        EXPECT_TRUE(text.compare(at + 41, 10, "3600.00s],") == 0 || text.compare(at + 41, 10, "3599.00s],") == 0)
            << text.substr(at);
    }
    // Another list of countries is another table: it starts empty.
    EXPECT_EQ(answer(*matcher(entry({"hk", "cn"}, "disk")), "hk.example:443"), "yes");
    // The table name includes the codes, so HK/CN cannot reuse the answer stored for HK, and the
    // resolver is asked a second time.
    EXPECT_EQ(g_resolver->calls, 2);
}

TEST_F(GeoipTest, StartStepRegistersEveryMatcher) {
    EXPECT_EQ(get_geoip("cn").error().one_line(), "can not find geoip: cn");
    config::Config cfg;
    cfg.router.geoip["cn"] = entry({"cn"});
    cfg.router.geoip["hk"] = entry({"hk"});
    ASSERT_TRUE(init_geoip_step(cfg).ok());
    EXPECT_EQ(get_geoip("hk").value()->ip_country(), std::vector<std::string>{"HK"});
    // One entry without dns is enough to make the whole step fail, with the error of that
    // matcher's creation.
    cfg.router.geoip["xx"] = entry({"xx"});
    cfg.router.geoip["xx"].dns.reset();
    EXPECT_EQ(init_geoip_step(cfg).error().one_line(), "geoip 'xx' requires dns");
    clear_geoips();
    EXPECT_FALSE(get_geoip("cn").ok());
}

}  // namespace
}  // namespace korvane::proxy::router::testing
