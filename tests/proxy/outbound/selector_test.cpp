// Groups: construction and selection, failover of the url-test kind, the latency choice, and a
// selection kept in the group's cache across a restart.

#include "proxy/outbound/selector.hpp"
#include "utils/parse_duration.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cache/cache_test_util.hpp"
#include "support/async.hpp"
#include "cache/disk_store.hpp"
#include "proxy/outbound/registry.hpp"
#include "support/log_capture.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// A member whose connections succeed or fail as told.
class Member : public Outbound {
public:
    // Derives the settings from the tag so that a group's answer can be traced to a member: "b"
    // has DNS name "dns-b" and, with a tag one character long, a timeout of one second.
    explicit Member(const std::string& tag)
        : Outbound(OutboundSettings{tag, "dns-" + tag, std::nullopt, std::chrono::seconds(tag.size())}) {}
    std::string_view protocol() const override { return "direct"; }
    // Refuses whatever the works flag says, so a url-test group runs through its whole list on
    // UDP.
    awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr&) override {
        ++udp_tries;
        co_return Error("udp refused");
    }
    awaitable<Result<ProxyStream>> open_stream() override { co_return Error("no stream"); }
    awaitable<Result<ProxyStream>> handshake(ProxyStream, const TargetAddr&) override { co_return Error("no"); }
    // Replaces connect as a whole, so the failing open_stream and handshake above play no part in
    // a group's connect.
    awaitable<Result<ProxyStream>> connect(const TargetAddr&) override {
        ++tries;
        if (!works) co_return Error(tag() + " refused");
        co_return ProxyStream(std::make_unique<test::MemoryStream>(std::vector<uint8_t>{}));
    }

    // Read on each connect. The fixture's map and the registry share the same object, so flipping
    // it in a test also affects a group that is already built.
    bool works = true;
    // Counted before the outcome is decided, so failed attempts are included. They run on for the
    // length of a test.
    int tries = 0, udp_tries = 0;
};

class Groups : public cache::testing::CacheDirTest {
protected:
    void SetUp() override {
        // The base class goes first here and last in TearDown, so its setup is in place for as
        // long as the fixture's own part runs.
        CacheDirTest::SetUp();
        for (std::string tag : {"a", "b", "c"}) {
            auto m = std::make_shared<Member>(tag);
            members[tag] = m;
            registry.insert(tag, m);
        }
    }
    void TearDown() override {
        // The prober is installed outside the fixture and would otherwise stay for the next test,
        // possibly with a pointer to a list that no longer exists.
        install_member_prober(nullptr);
        CacheDirTest::TearDown();
    }

    // Builds a group through the same create call the kinds use. The tag is fixed to "g", so two
    // groups made with the same cache share one stored selection. Use it for configs that should
    // work; tests of refused configs call create themselves.
    std::shared_ptr<SelectorOutbound> make(std::string type, std::vector<std::string> outbounds, std::string def,
                                           std::optional<std::string> cache = std::nullopt) {
        config::OutboundConfig cfg;
        cfg.type = std::move(type);
        cfg.outbounds = std::move(outbounds);
        cfg.default_outbound = std::move(def);
        cfg.cache = std::move(cache);
        // Taken from the fixture at this moment: set tolerance_ms before calling make, as a later
        // change does not reach the group.
        cfg.tolerance = tolerance_ms;
        auto made = SelectorOutbound::create("g", cfg, registry);
        EXPECT_TRUE(made.ok()) << made.error().one_line();
        return std::dynamic_pointer_cast<SelectorOutbound>(made.value());
    }

    OutboundRegistry registry;
    std::map<std::string, std::shared_ptr<Member>> members;
    // Empty means the kind's own default; zero is a real setting and means no slack at all.
    std::optional<uint64_t> tolerance_ms;
};

TEST(ParseDuration, Forms) {
    using std::chrono::milliseconds;
    // A bare number counts as seconds, and outer spaces and one plus sign are accepted. Anything
    // else yields zero instead of an error: negative values, fractions, a missing number, an
    // upper-case unit such as "3H", or 99999999999999999999, which is too large for 64 bits.
    const std::pair<const char*, int64_t> cases[] = {
        {"3h", 10'800'000}, {"90m", 5'400'000}, {"45s", 45'000}, {"1500ms", 1500}, {"60", 60'000},
        {" +5m ", 300'000}, {"-5m", 0},         {"ms", 0},       {"3H", 0},        {"", 0},
        {"1.5s", 0},        {"++1s", 0},        {"s", 0},        {"99999999999999999999", 0},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(parse_duration(text), milliseconds(ms)) << text;
}

TEST_F(Groups, ConstructionPicksTheDefaultAndAnswersForTheSelectedMember) {
    auto g = make("URLTEST", {"a", "b", "b", "c"}, "b");
    EXPECT_TRUE(g->is_urltest());
    EXPECT_EQ(g->protocol(), "urltest");
    EXPECT_EQ(g->selected_index(), 2u);  // a tag listed twice: its last position
    EXPECT_EQ(g->selected_name(), "b");
    // The group passes on the DNS name of its selected member; the config gave it none of its own.
    EXPECT_EQ(g->dns(), "dns-b");
    EXPECT_EQ(g->interval(), std::chrono::hours(3));
    // The default of 50 ms, counted in microseconds. The selector below reports 0.
    EXPECT_EQ(g->tolerance_us(), 50'000u);

    auto s = make("selector", {"a", "b"}, "not-a-member");
    EXPECT_EQ(s->protocol(), "selector");
    EXPECT_EQ(s->selected_name(), "a");
    EXPECT_EQ(s->tolerance_us(), 0u);
    // One second is the timeout of member "a", whose tag has one character, and not the general
    // default of 30 seconds.
    EXPECT_EQ(s->connect_timeout(), std::chrono::seconds(1));
    EXPECT_EQ(s->member_names(), (std::vector<std::string>{"a", "b"}));

    config::OutboundConfig cfg;
    cfg.type = "selector";
    cfg.default_outbound = "a";
    cfg.outbounds = std::vector<std::string>{"a", "zz"};
    EXPECT_EQ(SelectorOutbound::create("g", cfg, registry).error().message(), "can not find outbound: zz");
    // A group that lists itself is told so, not that its own tag is missing.
    cfg.outbounds = std::vector<std::string>{"a", "g"};
    EXPECT_EQ(SelectorOutbound::create("g", cfg, registry).error().one_line(),
              "outbounds.servers.g.outbounds[1]: the group names itself as a member: a group's members are other "
              "outbounds");
    // An empty list is refused as well, so a group that was created has at least one member to
    // start on.
    cfg.outbounds = std::vector<std::string>{};
    EXPECT_EQ(SelectorOutbound::create("g", cfg, registry).error().message(), "has no outbound");
}

TEST_F(Groups, ADefaultThatIsNoMemberStartsOnTheFirstMemberWithAWarning) {
    // Filters the captured log, so unrelated lines do not upset the comparison.
    const std::string kWarned = "default_outbound";
    struct Case {
        std::string type, def;
        std::vector<std::string> outbounds;
        std::string selected;
        std::vector<std::string> warnings;
    } cases[] = {
        {"selector", "b", {"a", "b"}, "b", {}},
        {"selector", "B", {"a", "b"}, "a",
         {"selector [g] default_outbound 'B' is not one of its outbounds, using the first, 'a'"}},
        {"urltest", "proxy", {"c", "a"}, "c",
         {"selector [g] default_outbound 'proxy' is not one of its outbounds, using the first, 'c'"}},
    };
    for (const auto& c : cases) {
        // Has to exist before make, because the warning is logged during construction. A new
        // capture per case keeps earlier warnings out. The "B" case shows that tags are matched by
        // exact case, unlike type names.
        test::LogCapture logs;
        auto g = make(c.type, c.outbounds, c.def);
        EXPECT_EQ(g->selected_name(), c.selected) << c.def;
        std::vector<std::string> warnings;
        for (const auto& line : logs.lines())
            if (line.find(kWarned) != std::string::npos) {
                // The level sits right-aligned in the first five characters, hence the leading
                // space.
                EXPECT_EQ(line.substr(0, 5), " WARN") << line;
                warnings.push_back(line.substr(line.find("selector [")));
            }
        EXPECT_EQ(warnings, c.warnings) << c.def;
    }
}

TEST_F(Groups, ARestoredSelectionNeedsNoWarningAboutTheDefault) {
    auto db = file("groups.db");
    cache::testing::configure("sel", 10, db);
    // The temporary group is gone at the end of this statement; closing the stores next and
    // configuring the cache again stands for a restart on the same file.
    make("selector", {"a", "b"}, "a", "sel")->select("b");
    cache::close_disk_stores();

    cache::testing::configure("sel", 10, db);
    test::LogCapture logs;
    // The stored "b" decides before the default is looked at, so a misspelled default goes
    // unnoticed here and the log must stay quiet.
    EXPECT_EQ(make("selector", {"a", "b"}, "typo", "sel")->selected_name(), "b");
    EXPECT_EQ(logs.count("default_outbound"), 0u);
}

TEST_F(Groups, SelectByTag) {
    auto g = make("selector", {"a", "b", "b"}, "a");
    // An unknown tag returns false and leaves the selection alone. Selecting the current tag
    // again, further down, still returns true.
    EXPECT_FALSE(g->select("zz"));
    EXPECT_EQ(g->selected_name(), "a");
    EXPECT_TRUE(g->select("b"));
    // Differs from construction, where a default listed twice lands on its last position: here "b"
    // at 1 and 2 gives 1.
    EXPECT_EQ(g->selected_index(), 1u);  // the first position of the tag
    EXPECT_TRUE(g->select("b"));
    EXPECT_EQ(g->selected_index(), 1u);
}

TEST_F(Groups, SelectionSurvivesARestartThroughTheCache) {
    auto db = file("groups.db");
    cache::testing::configure("sel", 10, db);
    make("selector", {"a", "b", "c"}, "a", "sel")->select("c");
    cache::close_disk_stores();  // the process ends

    cache::testing::configure("sel", 10, db);
    auto again = make("selector", {"a", "b", "c"}, "a", "sel");
    EXPECT_EQ(again->selected_name(), "c");
    // Read from the file itself: the value is stored as JSON, so the quotes belong to it. It is
    // kept as a tag and not as an index, which lets it survive a reordered member list.
    EXPECT_EQ(cache::testing::raw_value(db, "g", "selected"), "\"c\"");

    // A stored tag that the group no longer lists leaves the default in place.
    again.reset();
    cache::close_disk_stores();
    cache::testing::configure("sel", 10, db);
    // The file still says "c", which is not in this list, so the configured "b" is used.
    EXPECT_EQ(make("selector", {"a", "b"}, "b", "sel")->selected_name(), "b");
}

TEST_F(Groups, UrltestFailsOverAndKeepsTheMemberThatWorked) {
    auto db = file("fail.db");
    cache::testing::configure("c1", 10, db);
    auto g = make("urltest", {"a", "b", "c"}, "a", "c1");
    members["a"]->works = false;
    auto target = TargetAddr::socket(boost::asio::ip::make_address("127.0.0.1"), 80);
    // Member "a" is tried first as the selected one and fails, then "b" works and becomes the
    // selection. "c" is not asked, which the count below relies on.
    auto stream = test::run_async([&](auto) { return g->connect(target); });
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(g->selected_name(), "b");
    EXPECT_EQ(cache::testing::raw_value(db, "g", "selected"), "\"b\"");

    for (auto& [tag, m] : members) m->works = false;
    auto none = test::run_async([&](auto) { return g->connect(target); });
    EXPECT_EQ(none.error().message(), "urltest [g] all outbounds failed");
    // One try comes from this second connect alone; the first had stopped at "b".
    EXPECT_EQ(members["c"]->tries, 1);
    auto udp = test::run_async([&](auto) { return g->connect_udp(target); });
    EXPECT_EQ(udp.error().message(), "urltest [g] all outbounds failed UDP");
    EXPECT_EQ(members["a"]->udp_tries, 1);

    // The selector kind hands back its one member's failure.
    auto s = make("selector", {"a", "b"}, "a");
    auto direct = test::run_async([&](auto) { return s->connect(target); });
    EXPECT_EQ(direct.error().message(), "a refused");
    // Two tries: the success in the first connect and the failure in the second. A third would
    // mean that the selector had failed over from "a".
    EXPECT_EQ(members["b"]->tries, 2);
}

// Probes answering from a table of latencies (none: the trace failed).
void install_latencies(std::map<std::string, std::optional<uint64_t>> table, std::vector<std::string>* seen_dns) {
    // The table is captured by value because the prober outlives this call. The list is a bare
    // pointer, so it must live as long as rounds are run. A tag missing from the table makes at()
    // throw, so list the group's members in full.
    install_member_prober([table, seen_dns](std::string tag, std::optional<std::string> dns,
                                            size_t index) -> awaitable<ProbeOutcome> {
        if (seen_dns) seen_dns->push_back(dns.value_or("-"));
        auto latency = table.at(tag);
        // A failed probe is an ordinary outcome that carries an error, so one dead member does not
        // end the round.
        if (!latency) co_return ProbeOutcome{tag, index, Error("failed to get response")};
        co_return ProbeOutcome{tag, index, MemberTrace{"1.2.3.4", "XX", *latency}};
    });
}

TEST_F(Groups, LatencyRoundChoosesTheFirstMemberWithinTolerance) {
    struct Case {
        // First case, with the default 50 ms: the best is 50, so up to 100 counts as good enough,
        // and "a" at 80 wins by being listed first. With zero, 80 is too slow and "b" is chosen.
        // In a tie at 70 the earlier member wins.
        std::optional<uint64_t> tolerance_ms;
        std::map<std::string, std::optional<uint64_t>> latencies;
        std::string expected;
    } cases[] = {
        {std::nullopt, {{"a", 80}, {"b", 50}, {"c", std::nullopt}}, "a"},
        {0, {{"a", 80}, {"b", 50}, {"c", std::nullopt}}, "b"},
        {0, {{"a", 70}, {"b", 70}, {"c", 90}}, "a"},
        {0, {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}}, "c"},  // the selection stays
    };
    for (const auto& c : cases) {
        tolerance_ms = c.tolerance_ms;
        // Starts on "c", which is never the fastest in the table, so a move to "a" or "b" must
        // come from the round and staying on "c" shows that nothing was chosen.
        auto g = make("urltest", {"a", "b", "c"}, "c");
        install_latencies(c.latencies, nullptr);
        // The flag shows that the round ran to its end and was not merely started.
        const bool finished = test::run_async([&](auto) -> awaitable<bool> {
            co_await latency_round(g);
            co_return true;
        });
        EXPECT_TRUE(finished);
        EXPECT_EQ(g->selected_name(), c.expected);
    }
}

TEST_F(Groups, LatencyRoundOfASelectorMeasuresButNeverSwitches) {
    auto g = make("selector", {"a", "b"}, "a");
    std::vector<std::string> dns;
    // A gap of 900 to 1 is far beyond any default tolerance, so a url-test group would have moved
    // to "b".
    install_latencies({{"a", 900}, {"b", 1}}, &dns);
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        co_await latency_round(g);
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(g->selected_name(), "a");
    EXPECT_EQ(dns, (std::vector<std::string>{"dns-a", "dns-b"}));  // each member's own server

    // Without a prober (observation off) nothing is measured and nothing fails.
    install_member_prober(nullptr);
    const bool finished_unprobed = test::run_async([&](auto) -> awaitable<bool> {
        co_await latency_round(g);
        co_return true;
    });
    EXPECT_TRUE(finished_unprobed);
}

TEST_F(Groups, LatencySwitchIsPersisted) {
    auto db = file("lat.db");
    cache::testing::configure("lc", 10, db);
    auto g = make("urltest", {"a", "b"}, "a", "lc");
    // The fastest is 10 and the default tolerance is 50, so the limit is 60. "a" at 500 lies
    // outside it and the group has to switch.
    install_latencies({{"a", 500}, {"b", 10}}, nullptr);
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        co_await latency_round(g);
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(g->selected_name(), "b");
    // The switch made by a round reaches the store just as a failover does, so a restart would
    // begin on "b".
    EXPECT_EQ(cache::testing::raw_value(db, "g", "selected"), "\"b\"");
}

}  // namespace
}  // namespace korvane::proxy
