/*
 * Checks a DNS server that answers A and AAAA queries with addresses taken from configured ranges
 * and can later tell which name holds an address. Helpers run the asynchronous calls to their end
 * and reduce the results to text or parsed messages, so a test reads as a sequence of names and
 * addresses. The sequence matters: addresses are handed out in order, so an expected value depends
 * on the lookups before it. The cache named in the configuration is set up before a server is
 * created; the fixture provides one in memory, and some tests replace it with one on disk. Tiny
 * ranges and a min_ttl of 0 make wrapping and reuse reachable within a few lookups.
 */
#include "dns/fakeip_dns.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_test_util.hpp"
#include "cache/disk_store.hpp"
#include "dns/dns_test_util.hpp"
#include "support/async.hpp"

namespace korvane::dns {
namespace {

namespace ip = boost::asio::ip;
using korvane::test::run_async;
using test::query_bytes;

config::DnsServerConfig fakeip_config(std::vector<std::string> ranges = {}) {
    config::DnsServerConfig cfg;
    cfg.type = "fakeip";
    cfg.cache = "fake";
    if (!ranges.empty()) cfg.range = std::move(ranges);
    return cfg;
}

// For configurations that must build. The cast gives access to members of FakeIPDNS, such as
// is_fake_ip. Tests that expect a refusal call FakeIPDNS::create themselves.
std::shared_ptr<FakeIPDNS> make_fakeip(const config::DnsServerConfig& cfg, const std::string& tag = "fake") {
    auto server = FakeIPDNS::create(tag, cfg);
    EXPECT_TRUE(server.ok()) << server.error().one_line();
    return std::static_pointer_cast<FakeIPDNS>(std::move(server).value());
}

// Not a passive query: a new name takes the next address, and a known one is answered again, which
// makes its address the newest. A failed lookup and one without an address both give "error". No
// outbound is needed, hence the null.
std::string v4_of(FakeIPDNS& s, std::string name) {
    auto r = run_async([&](auto) { return s.lookup_ipv4_first(name, nullptr); });
    return r.ok() && r->has_value() ? (*r)->to_string() : "error";
}
std::string v6_of(FakeIPDNS& s, std::string name) {
    auto r = run_async([&](auto) { return s.lookup_ipv6_first(name, nullptr); });
    return r.ok() && r->has_value() ? (*r)->to_string() : "error";
}

// Takes the wire path, bytes in and bytes out. A SERVFAIL reply counts as success here, because it
// is still a message for the client.
Message answer(FakeIPDNS& s, std::vector<uint8_t> query) {
    auto r = run_async([&](auto) { return s.answer_query(query); });
    EXPECT_TRUE(r.ok()) << r.error().one_line();
    return parse_message(r.value()).value();
}

// For queries that are refused with an error instead of a reply.
std::string answer_error(FakeIPDNS& s, std::vector<uint8_t> query) {
    auto r = run_async([&](auto) { return s.answer_query(query); });
    return r.ok() ? "ok" : r.error().one_line();
}

class FakeIpTest : public cache::testing::CacheDirTest {
protected:
    void SetUp() override {
        CacheDirTest::SetUp();
        test::configure_memory_caches({"fake"});
    }
};

TEST_F(FakeIpTest, HandsOutAddressesInOrderPerFamilyAndName) {
    auto s = make_fakeip(fakeip_config());
    // The network address names no host: the first name gets the one after it.
    EXPECT_EQ(v4_of(*s, "a.test"), "198.18.0.1");
    EXPECT_EQ(v4_of(*s, "b.test"), "198.18.0.2");
    EXPECT_EQ(v4_of(*s, "a.test"), "198.18.0.1");
    EXPECT_EQ(v6_of(*s, "a.test"), "fc00::1");
    EXPECT_EQ(v6_of(*s, "A.test"), "fc00::2");
    EXPECT_EQ(v4_of(*s, "A.test"), "198.18.0.3");

    EXPECT_TRUE(s->is_fake_ip(ip::make_address("198.18.255.255")));
    EXPECT_FALSE(s->is_fake_ip(ip::make_address("198.19.0.0")));
    EXPECT_TRUE(s->is_fake_ip(ip::make_address("fc00::1")));
    EXPECT_FALSE(s->is_fake_ip(ip::make_address("fd00::1")));
    EXPECT_FALSE(s->outbound().ok());
    EXPECT_EQ(s->outbound().error().one_line(), "not implemented: FakeIPDNS don't need a outbound.");
}

TEST_F(FakeIpTest, ReverseLookupNamesTheHolderAndLogs) {
    // Created before the server and the lookups, so that it sees their log lines.
    test::LogCapture logs;
    auto s = make_fakeip(fakeip_config());
    v4_of(*s, "a.test");
    auto found = run_async([&](auto) { return s->reverse_lookup(ip::make_address("198.18.0.1")); });
    EXPECT_EQ(found, std::optional<std::string>("a.test"));
    auto missing = run_async([&](auto) { return s->reverse_lookup(ip::make_address("198.18.9.9")); });
    EXPECT_FALSE(missing);
    EXPECT_EQ(logs.count("Reverse lookup success: 198.18.0.1 -> a.test"), 1u);
    EXPECT_EQ(logs.count("Reverse lookup failed for 198.18.9.9"), 1u);
}

TEST_F(FakeIpTest, RangesTakeTheFirstOfEachFamilyAndWrap) {
    auto cfg = fakeip_config({"not a range", "10.0.0.0/30", "fd00::/120", "11.0.0.0/8"});
    cfg.min_ttl = 0;  // every answer's TTL has run by the next query
    auto s = make_fakeip(cfg);
    const char* expect[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.2"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v4_of(*s, "n" + std::to_string(i)), expect[i]) << i;
    EXPECT_EQ(v6_of(*s, "n0"), "fd00::1");
    EXPECT_FALSE(s->is_fake_ip(ip::make_address("11.0.0.1")));
}

// A prefix that no address of its family has stops the server; text that is no network at all
// is skipped as before, and the family's longest prefix is a range of one address.
TEST_F(FakeIpTest, APrefixBeyondItsFamilyIsRefused) {
    struct Case {
        std::vector<std::string> ranges;
        std::string error;  // empty: built
    };
    // The index in the error is the position in the configured list, so a bad second entry is
    // reported as range[1]. The accepted cases show that single-address ranges, and a list in
    // which no text is a network, still build a server.
    const Case cases[] = {
        {{"198.18.0.0/40"},
         "dns.servers.fake.range[0]: 198.18.0.0/40: the prefix length 40 is beyond the 32 bits of an IPv4 address"},
        {{"10.0.0.0/8", "fd00::/129"},
         "dns.servers.fake.range[1]: fd00::/129: the prefix length 129 is beyond the 128 bits of an IPv6 address"},
        {{"10.0.0.0/33"}, "dns.servers.fake.range[0]: 10.0.0.0/33: the prefix length 33 is beyond the 32 bits of an "
                          "IPv4 address"},
        {{"10.0.0.1/32", "fd00::1/128"}, ""},
        {{"10.0.0.0", "10.0.0.0/x", "10.0.0.0/"}, ""},
    };
    for (const Case& c : cases) {
        // Calls create directly, because make_fakeip would record a refusal as a test failure.
        auto server = FakeIPDNS::create("fake", fakeip_config(c.ranges));
        if (c.error.empty()) {
            EXPECT_TRUE(server.ok()) << c.ranges[0] << ": " << server.error().one_line();
        } else {
            ASSERT_FALSE(server.ok()) << c.ranges[0];
            EXPECT_EQ(server.error().one_line(), c.error);
        }
    }
}

TEST_F(FakeIpTest, AnAddressReusedAfterTheWrapBelongsToTheNewNameOnly) {
    auto cfg = fakeip_config({"10.0.0.0/30"});
    cfg.min_ttl = 0;
    auto s = make_fakeip(cfg);
    EXPECT_EQ(v4_of(*s, "old.test"), "10.0.0.1");
    EXPECT_EQ(v4_of(*s, "mid.test"), "10.0.0.2");
    EXPECT_EQ(v4_of(*s, "last.test"), "10.0.0.3");
    // The fourth name wraps to the first address. Its mapping to old.test has to go in both
    // directions, or two names would share 10.0.0.1.
    EXPECT_EQ(v4_of(*s, "new.test"), "10.0.0.1");
    auto holder = run_async([&](auto) { return s->reverse_lookup(ip::make_address("10.0.0.1")); });
    EXPECT_EQ(holder, std::optional<std::string>("new.test"));
    // The old name no longer shares the address with the new one.
    EXPECT_EQ(v4_of(*s, "old.test"), "10.0.0.2");
    // old.test asked again and took the next oldest address, that of mid.test, so new.test keeps
    // its own.
    EXPECT_EQ(v4_of(*s, "new.test"), "10.0.0.1");
}

// Fifteen addresses after the network address; an answer promises its address for its TTL.
TEST_F(FakeIpTest, AFullRangeAnswersServfailAndNeverReissuesAPromisedAddress) {
    test::LogCapture logs;
    // A /28 has 16 addresses, 15 without the network address. min_ttl stays at its default, so
    // every answer's TTL is still running when the range fills up.
    auto s = make_fakeip(fakeip_config({"198.18.0.0/28"}));
    std::set<std::string> given;
    // An address given twice would leave fewer than 15 entries in the set. Names count from 0, so
    // bank3 is the fourth and gets 198.18.0.4.
    for (int i = 0; i < 15; ++i) given.insert(v4_of(*s, fmt::format("bank{}.test", i)));
    EXPECT_EQ(given.size(), 15u);
    EXPECT_FALSE(given.contains("198.18.0.0"));
    EXPECT_TRUE(given.contains("198.18.0.15"));

    for (const char* name : {"late.test", "later.test"}) {
        auto reply = answer(*s, query_bytes(name, {kTypeA}));
        EXPECT_EQ(reply.rcode(), kRcodeServFail) << name;
        EXPECT_TRUE(reply.answers.empty()) << name;
    }
    EXPECT_EQ(v4_of(*s, "late.test"), "error");
    // Three queries were refused by now, but the full range is logged once, not once per query.
    EXPECT_EQ(logs.count("FakeIP range 198.18.0.0/28 of 'fake' is full: every address is still within the TTL of "
                         "its answer or used by a connection; queries for new names get SERVFAIL"),
              1u);
    // Names already given keep their addresses.
    EXPECT_EQ(v4_of(*s, "bank3.test"), "198.18.0.4");
    auto holder = run_async([&](auto) { return s->reverse_lookup(ip::make_address("198.18.0.4")); });
    EXPECT_EQ(holder, std::optional<std::string>("bank3.test"));
}

// With TTLs that have run, the address handed out longest ago goes first, unless a connection
// still uses it.
TEST_F(FakeIpTest, TheOldestFreeAddressIsReusedAndHeldOnesAreNot) {
    auto cfg = fakeip_config({"198.18.0.0/28"});
    cfg.min_ttl = 0;
    auto s = make_fakeip(cfg);
    // Uses up the whole range, so every new name from here on has to take over an address.
    for (int i = 1; i <= 15; ++i) EXPECT_EQ(v4_of(*s, fmt::format("n{}.test", i)), fmt::format("198.18.0.{}", i));
    // n1 is answered again: now the newest. n2 has a connection.
    EXPECT_EQ(v4_of(*s, "n1.test"), "198.18.0.1");
    // The address stays reserved for as long as the returned handle lives.
    auto hold = s->hold_fake_address(ip::make_address("198.18.0.2"));
    // The network address is never handed out, so there is nothing to hold.
    EXPECT_EQ(s->hold_fake_address(ip::make_address("198.18.0.0")), nullptr);
    // By age the order is now 2, 3, 4 and so on, with 1 last. 2 is held and passed over, so the
    // next names get 3 and 4.
    EXPECT_EQ(v4_of(*s, "a.test"), "198.18.0.3");
    EXPECT_EQ(v4_of(*s, "b.test"), "198.18.0.4");
    hold.reset();
    EXPECT_EQ(v4_of(*s, "c.test"), "198.18.0.2");

    // Every address held: full, whatever the TTLs.
    auto tight = make_fakeip([] {
        auto c = fakeip_config({"10.0.0.0/30"});
        c.min_ttl = 0;
        return c;
    }(), "tight");
    // Keeps the handles alive; dropping one frees its address.
    std::vector<std::shared_ptr<const void>> holds;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(v4_of(*tight, fmt::format("t{}.test", i)), fmt::format("10.0.0.{}", i));
        holds.push_back(tight->hold_fake_address(ip::make_address(fmt::format("10.0.0.{}", i))));
    }
    EXPECT_EQ(v4_of(*tight, "t4.test"), "error");
    holds.erase(holds.begin() + 1);
    EXPECT_EQ(v4_of(*tight, "t4.test"), "10.0.0.2");
}

TEST_F(FakeIpTest, AnswersTheFirstQuestionWithItsOwnAddress) {
    auto s = make_fakeip(fakeip_config());
    // Two questions go in, but the reply carries only the first one and its answer.
    auto reply = answer(*s, query_bytes("www.example.test", {kTypeA, kTypeAAAA}, 0x7777));
    EXPECT_EQ(reply.id, 0x7777);
    // Equality, not a bit test: no flag besides the response bit may be set.
    EXPECT_EQ(reply.flags, kFlagResponse);
    ASSERT_EQ(reply.questions.size(), 1u);
    EXPECT_EQ(reply.questions[0].type, kTypeA);
    ASSERT_EQ(reply.answers.size(), 1u);
    EXPECT_EQ(reply.answers[0].name.to_text(), "www.example.test");
    EXPECT_EQ(reply.answers[0].ttl, 60u);
    EXPECT_EQ(std::get<ip::address_v4>(reply.answers[0].data).to_string(), "198.18.0.1");
    EXPECT_TRUE(reply.authorities.empty() && reply.additionals.empty());

    auto cfg = fakeip_config();
    // Replaces the default answer TTL of 60 seconds seen above.
    cfg.min_ttl = 600;
    auto with_ttl = make_fakeip(cfg, "fake2");
    auto v6 = answer(*with_ttl, query_bytes("www.example.test", {kTypeAAAA}));
    ASSERT_EQ(v6.answers.size(), 1u);
    EXPECT_EQ(v6.answers[0].ttl, 600u);
    EXPECT_EQ(std::get<ip::address_v6>(v6.answers[0].data).to_string(), "fc00::1");
    // Both TTL bounds are min_ttl, so raw lookups come back with it.
    auto raw = run_async([&](auto) { return with_ttl->lookup_a("x.test", nullptr); });
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(parse_message(*raw)->answers.at(0).ttl, 600u);
}

TEST_F(FakeIpTest, LocalhostNamesGetLoopbackNotAFakeAddress) {
    auto s = make_fakeip(fakeip_config());
    EXPECT_EQ(v4_of(*s, "localhost"), "127.0.0.1");
    // Case and a trailing dot do not matter, and names below localhost count as well.
    EXPECT_EQ(v6_of(*s, "db.Localhost."), "::1");
    auto reply = answer(*s, query_bytes("app.localhost", {kTypeA}));
    ASSERT_EQ(reply.answers.size(), 1u);
    EXPECT_EQ(std::get<ip::address_v4>(reply.answers[0].data).to_string(), "127.0.0.1");
    // The true flag asks for both families; the IPv6 address comes first.
    auto both = run_async([&](auto) { return s->lookup("localhost", true, nullptr); });
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(format_ip_list(*both), "[::1, 127.0.0.1]");
    // Nothing was taken from the range.
    EXPECT_EQ(v4_of(*s, "www.example.test"), "198.18.0.1");
}

TEST_F(FakeIpTest, RefusesWhatItCannotAnswer) {
    auto s = make_fakeip(fakeip_config());
    EXPECT_EQ(answer_error(*s, query_bytes("example.test", {kTypeMX})),
              "FakeIP DNS only supports A and AAAA queries, got TYPE(MX)");
    EXPECT_EQ(answer_error(*s, query_bytes("example.test", {255})), "FakeIP DNS only supports A and AAAA queries, got ANY");
    // A well-formed message without questions gets an error of its own, apart from a parse
    // failure.
    EXPECT_EQ(answer_error(*s, query_bytes("example.test", {})), "DNS packet has no questions");
    // Two bytes are less than a DNS header. rfind with position 0 tests for a prefix, which leaves
    // the parser's own wording open.
    EXPECT_EQ(answer_error(*s, test::hex("1234")).rfind("Failed to parse DNS packet: ", 0), 0u);
}

TEST_F(FakeIpTest, AnAllocationThatCannotBeRecordedIsServfail) {
    // Replaces the fixture's memory cache, since the failure tested here comes from storing the
    // name in a database.
    cache::testing::configure("fake", 100, file("fake.db"));
    auto s = make_fakeip(fakeip_config());
    // A label that is not UTF-8 cannot be stored in the database as the text of an entry.
    Message q;
    // Built by hand to get raw bytes into a label; 0xff and 0xfe never occur in UTF-8.
    q.id = 9;
    q.questions.push_back({Name{{std::string("\xff\xfe"), "test"}}, kTypeA, kClassIN});
    auto reply = answer(*s, encode_message(q).value());
    EXPECT_EQ(reply.rcode(), kRcodeServFail);
    EXPECT_TRUE(reply.answers.empty());
    // Even on failure the reply carries the query's id, so the client can match it.
    EXPECT_EQ(reply.id, 9);
}

TEST_F(FakeIpTest, ConstructionNeedsACache) {
    auto cfg = fakeip_config();
    // The mappings live in the cache, so without one create refuses and names the server's tag.
    cfg.cache.reset();
    auto r = FakeIPDNS::create("nocache", cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "dns 'nocache' requires cache");
}

TEST_F(FakeIpTest, MappingsAndCursorsSurviveARestartOnDisk) {
    cache::testing::configure("fake", 100, file("fake.db"));
    {
        // The inner scope destroys the first server before the stores are closed below.
        auto s = make_fakeip(fakeip_config());
        EXPECT_EQ(v4_of(*s, "a.test"), "198.18.0.1");
        EXPECT_EQ(v4_of(*s, "b.test"), "198.18.0.2");
        EXPECT_EQ(v6_of(*s, "a.test"), "fc00::1");
    }
    // After this the next server has to read the file again, so what it knows can only come from
    // disk.
    cache::close_disk_stores();
    auto s = make_fakeip(fakeip_config());
    EXPECT_EQ(v4_of(*s, "a.test"), "198.18.0.1");
    EXPECT_EQ(v4_of(*s, "c.test"), "198.18.0.3");
    EXPECT_EQ(v6_of(*s, "c.test"), "fc00::2");
}

}  // namespace
}  // namespace korvane::dns
