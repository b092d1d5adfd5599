/*
 * Checks how config entries become running inbounds and how guards point the system proxy at a
 * listener. The factory tests call build_inbound and compare either the built inbound or the error
 * text; the start tests go through init_inbounds, which puts the entry's tag in front of that
 * error. A fake inbound takes the place of real servers where only the start and its failure
 * matter. The system proxy tests replace the process-wide setter with one that writes down its
 * calls, compare the exact sequence, and put the previous setter back afterwards.
 */
#include "proxy/inbound/inbound.hpp"

#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/inbound/system_proxy_guard.hpp"
#include "utils/runtime.hpp"
#include "utils/shutdown.hpp"
#include "support/task_end.hpp"

namespace korvane::proxy {
namespace inbound_test {

namespace asio = boost::asio;
using asio::awaitable;

// Opens no socket: run either returns a bind error at once or waits for good, so a started one
// stays a live task that can be counted until it is aborted.
class FakeInbound : public Inbound {
public:
    FakeInbound(std::string tag, std::string protocol, bool fail)
        : tag_(std::move(tag)), protocol_(std::move(protocol)), fail_(fail) {}
    std::string_view protocol() const override { return protocol_; }
    const std::string& tag() const override { return tag_; }
    awaitable<Result<void>> run() override {
        // Returned as a value, not thrown, with the system's cause wrapped in a context, so the
        // caller sees an inbound that ended by itself with an error.
        if (fail_) co_return Error("Address already in use (os error 98)").context("bind failed");
        // Serves until cancelled.
        asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // The expiry is the largest time point, so only cancellation ends this wait, and with
        // use_awaitable that leaves the coroutine as an exception.
        co_await t.async_wait(asio::use_awaitable);
        co_return Result<void>{};
    }

private:
    std::string tag_, protocol_;
    bool fail_;
};

// Looks at nothing in the config, so entries without an address can be started.
Result<InboundPtr> make_mix(std::string tag, const config::InboundConfig&) {
    return InboundPtr(std::make_shared<FakeInbound>(std::move(tag), "mix", false));
}
// Has one requirement of its own, which lets a test see that a factory's error comes back from
// build_inbound unchanged.
Result<InboundPtr> make_quic(std::string tag, const config::InboundConfig& c) {
    if (!c.port) return Error("require port");
    return InboundPtr(std::make_shared<FakeInbound>(std::move(tag), "shadowquic", false));
}
// The names are lower case because the entry's type is lowered before the lookup. "http" and
// "socks" are left out on purpose of the tests below, which need kinds this table does not know.
const InboundKind kTestKinds[] = {{"mix", &make_mix}, {"shadowquic", &make_quic}};

// Leaves the address unset. The fake factories accept that, while the real mix kind refuses it.
config::InboundConfig entry(std::string type, std::optional<uint16_t> port = 1080) {
    config::InboundConfig c;
    c.type = std::move(type);
    c.port = port;
    return c;
}

TEST(InboundFactory, KindsAreMatchedAfterLowerCasing) {
    for (const char* t : {"MIX", "Mix", "mix"}) {
        auto r = build_inbound("m", entry(t), kTestKinds);
        ASSERT_TRUE(r.ok()) << t;
        EXPECT_EQ((*r)->protocol(), "mix");
        EXPECT_EQ((*r)->tag(), "m");
    }
    EXPECT_TRUE(build_inbound("q", entry("ShadowQUIC"), kTestKinds).ok());
    // The message carries the lowered name, not the spelling in the entry: "SOCKS" is reported as
    // socks.
    EXPECT_EQ(build_inbound("s", entry("SOCKS"), kTestKinds).error().message(), "Unknown inbound type: socks");
    EXPECT_EQ(build_inbound("q", entry("shadowquic", std::nullopt), kTestKinds).error().message(), "require port");
    // The real table has the kind; the entry lacks its address.
    EXPECT_EQ(build_inbound("m", entry("MIX")).error().message(), "Required address");
}

// Half a login or half a certificate is a mistake the start stops at, never a proxy that asks
// for no login or serves a generated certificate.
TEST(InboundFactory, HalfALoginOrHalfACertificateStopsTheStart) {
    // The fields are optional because present but empty still counts as given: socks5 with
    // username "" and no password is half a login, while mix with neither field starts.
    struct Case {
        std::string type;
        std::optional<std::string> username, password, cert, key;
        std::string error;  // "" to start
    } cases[] = {
        {"http", "u", std::nullopt, {}, {}, "http inbound has username but no password: a login needs both"},
        {"http", std::nullopt, "p", {}, {}, "http inbound has password but no username: a login needs both"},
        {"socks5", "", std::nullopt, {}, {}, "socks5 inbound has username but no password: a login needs both"},
        {"socks5", std::nullopt, "p", {}, {}, "socks5 inbound has password but no username: a login needs both"},
        {"Mix", "u", std::nullopt, {}, {}, "mix inbound has username but no password: a login needs both"},
        {"mix", std::nullopt, "", {}, {}, "mix inbound has password but no username: a login needs both"},
        {"mix", "u", "p", {}, {}, ""},
        {"mix", std::nullopt, std::nullopt, {}, {}, ""},
        {"trojan", std::nullopt, "p", "/c.pem", std::nullopt, "tls has cert but no key: give both, or neither for a self-signed certificate"},
        {"trojan", std::nullopt, "p", std::nullopt, "/k.pem", "tls has key but no cert: give both, or neither for a self-signed certificate"},
        {"anytls", std::nullopt, "p", "/c.pem", std::nullopt, "tls has cert but no key: give both, or neither for a self-signed certificate"},
        {"shadowquic", "u", "p", std::nullopt, "/k.pem", "tls has key but no cert: give both, or neither for a self-signed certificate"},
        {"trojan", std::nullopt, "p", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto e = entry(c.type);
        // Filled in so that a missing address cannot be the error that comes back.
        e.address = "127.0.0.1";
        e.username = c.username;
        e.password = c.password;
        // The login cases leave tls unset. Trojan gets a tls block even without paths, so its last
        // case shows that giving neither file is accepted.
        if (c.cert || c.key || c.type == "trojan") {
            e.tls.emplace();
            e.tls->enable = true;
            e.tls->cert = c.cert;
            e.tls->key = c.key;
        }
        auto r = build_inbound("in", e);
        // A successful build maps to the empty string, so one comparison covers both outcomes, and
        // a case that should start but fails prints its message.
        EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.type;
    }
}

// Fields are filled in one at a time to fix the order of the checks: with both missing the address
// is reported first, then the port, and only then is the literal parsed.
TEST(InboundListenAddr, EachKindsWordsAndOneCauseForABadLiteral) {
    const ListenAddrWords words{"requires address", "requires port", "Invalid address"};
    config::InboundConfig c = entry("trojan", std::nullopt);
    EXPECT_EQ(listen_socket_addr(c, words).error().message(), "requires address");
    c.address = "::";
    EXPECT_EQ(listen_socket_addr(c, words).error().message(), "requires port");
    c.port = 443;
    // What gets parsed is the address, a colon and the port, so "::" with 443 becomes ":::443".
    // The hint about brackets comes with the bare IPv6 address alone, not with a host name, a
    // second port or an unclosed bracket.
    const std::pair<const char*, std::string> bad[] = {
        {"::", R"(Invalid address: invalid socket address syntax: ":::443" (an IPv6 address is written in brackets: "[::]"))"},
        {"localhost", R"(Invalid address: invalid socket address syntax: "localhost:443")"},
        {"1.2.3.4:5", R"(Invalid address: invalid socket address syntax: "1.2.3.4:5:443")"},
        {"[::1", R"(Invalid address: invalid socket address syntax: "[::1:443")"},
    };
    for (const auto& [address, line] : bad) {
        c.address = address;
        auto r = listen_socket_addr(c, words);
        ASSERT_FALSE(r.ok()) << address;
        // message() gives just the outer words, which each kind chooses; one_line() adds the
        // cause, which is the same for every kind.
        EXPECT_EQ(r.error().message(), "Invalid address") << address;
        EXPECT_EQ(r.error().one_line(), line) << address;
    }
    // With brackets the text is "[::]:443", which parses; the result holds the plain address
    // without them.
    c.address = "[::]";
    EXPECT_EQ(listen_socket_addr(c, words).value(), (SocketAddr{boost::asio::ip::make_address("::"), 443}));
}

// Mistakes a new user makes, and the line each gives: the kind's own words behind the entry's tag.
TEST(InboundInit, AFailureNamesItsEntryAndTheValueItCouldNotTake) {
    // Unlike entry, takes the address and has no default port, so a case can leave out either one.
    auto in = [](std::string type, std::optional<std::string> address, std::optional<uint16_t> port) {
        config::InboundConfig c;
        c.type = std::move(type);
        c.address = std::move(address);
        c.port = port;
        return c;
    };
    struct Case {
        std::string tag;
        config::InboundConfig entry;
        std::string line;
    } cases[] = {
        {"mixed", in("mix", "127.0.0.1", std::nullopt), "inbound 'mixed': Required port"},
        {"mixed", in("mix", std::nullopt, 1080), "inbound 'mixed': Required address"},
        {"m", in("mix", "::1", 1080),
         R"(inbound 'm': failed to parse SocketAddr: invalid socket address syntax: "::1:1080" )"
         R"((an IPv6 address is written in brackets: "[::1]"))"},
        {"h", in("http", "localhost", 8080),
         R"(inbound 'h': failed to parse SocketAddr: invalid socket address syntax: "localhost:8080")"},
        {"s", in("socks", "127.0.0.1", 1080), "inbound 's': Unknown inbound type: socks"},
        {"tr", in("trojan", "127.0.0.1", 443), "inbound 'tr': requires password"},
        {"any",
         [&] {
             // The password is set so that the address is what fails; the trojan case above shows
             // the error when it is missing.
             auto c = in("anytls", "::", 443);
             c.password = "pw";
             return c;
         }(),
         R"(inbound 'any': Invalid address: invalid socket address syntax: ":::443" )"
         R"((an IPv6 address is written in brackets: "[::]"))"},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        // One entry for each config, so the tag in the line can only come from this case.
        cfg.inbounds[c.tag] = c.entry;
        // No table is passed, so the real kinds and their own words are what is tested.
        auto r = init_inbounds(cfg);
        ASSERT_FALSE(r.ok()) << c.line;
        EXPECT_EQ(r.error().one_line(), c.line);
    }
}

// Gives each test its own runtime with two workers and ends the tracked tasks before that runtime
// goes. Inbounds started before a bad entry are still running when the test body returns.
class InboundRunner : public ::testing::Test {
protected:
    void SetUp() override { rt_ = Runtime::build(2).value(); }
    void TearDown() override {
        // Waits until the abort has finished on the runtime's loop. The order matters: the tasks
        // have to unwind while the loops they run on still exist, so the reset comes after.
        asio::co_spawn(rt_->io(), abort_tracked_tasks(), asio::use_future).get();
        rt_.reset();
    }
    std::unique_ptr<Runtime> rt_;
};

TEST_F(InboundRunner, StartsEachInboundUntilTheFirstBadEntry) {
    // The count is not tied to this runtime, so the test compares differences and not absolute
    // numbers.
    size_t before = tracked_task_count();
    config::Config empty;
    EXPECT_TRUE(init_inbounds(empty, kTestKinds).ok());
    EXPECT_EQ(tracked_task_count(), before);

    config::Config cfg;
    cfg.inbounds["a"] = entry("mix");
    cfg.inbounds["b"] = entry("Mix");
    // The bad entry is third of four, so the count can show both that the earlier ones were
    // started and that the later one was not.
    cfg.inbounds["c"] = entry("http");
    cfg.inbounds["d"] = entry("mix");
    auto r = init_inbounds(cfg, kTestKinds);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "inbound 'c': Unknown inbound type: http");
    EXPECT_EQ(tracked_task_count(), before + 2);  // a and b run on; d was never reached
}

// "off", or "on" with each kind's endpoint ("-" for a kind left unused).
std::string targets_text(const platform::ProxyTargets& t) {
    if (t.empty()) return "off";
    auto one = [](const std::optional<platform::ProxyEndpoint>& e) {
        return e ? platform::proxy_server_text(*e) : std::string("-");
    };
    return fmt::format("on http {} https {} socks {}", one(t.http), one(t.https), one(t.socks));
}

TEST(InboundRunnerDeathTest, AFailedInboundReleasesTheSystemProxyAndExitsWithCode1) {
    // This style runs the test binary afresh for the child instead of carrying on from a bare
    // fork, which is unreliable once the process has had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        // The setter runs in the child process, where a recorded list would be lost at exit, so it
        // reports on stderr, which the death test matches.
        replace_system_proxy_setter([](const platform::ProxyTargets& t) -> Result<void> {
            std::fprintf(stderr, "proxy %s\n", targets_text(t).c_str());
            return {};
        });
        // Another inbound's guard, alive when the process ends without unwinding.
        auto guard = enable_inbound_system_proxy(true, SystemProxyKind::Http, "0.0.0.0", 8080);
        asio::io_context io;
        asio::co_spawn(io, run_inbound("bad", std::make_shared<FakeInbound>("bad", "mix", true)),
                       korvane::test::FailOnThrow{"inbound"});
        // The exit is expected from inside this call, so the guard's destructor does not run and
        // "proxy off" has to come from the failure path.
        io.run();
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(1),
                "proxy on http 127.0.0.1:8080 https 127.0.0.1:8080 socks -\nproxy off");
}

// All static, so that record can be installed as a plain function. The state therefore outlives a
// test and has to be cleared before the next one.
struct SetterCalls {
    static inline std::vector<std::string> calls;
    static inline bool fail = false;
    static Result<void> record(const platform::ProxyTargets& t) {
        // Recorded before the failure is decided, so a refused call appears in the list too.
        calls.push_back(targets_text(t));
        if (fail) return Error("refused");
        return {};
    }
};

// Restores the previous setter in its destructor, so a fatal assertion that leaves the test early
// cannot leave the recorder installed for later tests.
struct RecordedSetter {
    RecordedSetter() : previous(replace_system_proxy_setter(&SetterCalls::record)) {
        SetterCalls::calls.clear();
        SetterCalls::fail = false;
    }
    ~RecordedSetter() { replace_system_proxy_setter(previous); }
    SystemProxySetter previous;
};

TEST(SystemProxyGuard, PointsAtTheListenerAndTurnsOffOnce) {
    RecordedSetter setter;
    // Switched off means no guard and no call to the setter: the expected list begins with port
    // 1080.
    EXPECT_EQ(enable_inbound_system_proxy(false, SystemProxyKind::Http, "0.0.0.0", 1), nullptr);
    {
        auto a = enable_inbound_system_proxy(true, SystemProxyKind::Http, "::", 1080);
        auto b = enable_inbound_system_proxy(true, SystemProxyKind::Http, "192.168.1.10", 8080);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Accounts for one "off" covering both guards. Their destructors run at the end of the
        // block and add no second one.
        release_system_proxy_guards();
    }
    SetterCalls::fail = true;
    EXPECT_EQ(enable_inbound_system_proxy(true, SystemProxyKind::Http, "127.0.0.1", 1), nullptr);  // logged; no guard
    SetterCalls::fail = false;
    // The refused guard is not among the live ones: the next one is alone.
    enable_inbound_system_proxy(true, SystemProxyKind::Socks5, "127.0.0.1", 2).reset();
    EXPECT_EQ(SetterCalls::calls,
              (std::vector<std::string>{"on http 127.0.0.1:1080 https 127.0.0.1:1080 socks -",
                                        "on http 192.168.1.10:8080 https 192.168.1.10:8080 socks -", "off",
                                        "on http 127.0.0.1:1 https 127.0.0.1:1 socks -",
                                        "on http - https - socks 127.0.0.1:2", "off"}));
}

// Each kind of proxy names the newest guard that serves it; a guard going hands its kinds to
// the guards before it, and only a change of what is named reaches the system.
TEST(SystemProxyGuard, EachKindNamesTheNewestGuardThatServesIt) {
    using K = SystemProxyKind;
    // Only changes are expected in calls. For socks on port 1 then mixed on port 2, the mixed
    // takes all three kinds, so dropping index 0 adds nothing and dropping index 1 adds "off":
    // three calls for four steps.
    struct Case {
        const char* name;
        std::vector<K> kinds;    // started in this order, on ports 1, 2, ...
        std::vector<size_t> drop;  // then released in this order (indexes)
        std::vector<std::string> calls;
    };
    const std::string h1 = "on http 127.0.0.1:1 https 127.0.0.1:1 socks -";
    const std::vector<Case> cases{
        {"http alone", {K::Http}, {0}, {h1, "off"}},
        {"socks alone", {K::Socks5}, {0}, {"on http - https - socks 127.0.0.1:1", "off"}},
        {"mixed alone", {K::Mixed}, {0}, {"on http 127.0.0.1:1 https 127.0.0.1:1 socks 127.0.0.1:1", "off"}},
        {"http then socks share the setting",
         {K::Http, K::Socks5},
         {1, 0},
         {h1, "on http 127.0.0.1:1 https 127.0.0.1:1 socks 127.0.0.1:2", h1, "off"}},
        {"socks then mixed: the mixed takes all",
         {K::Socks5, K::Mixed},
         {0, 1},
         {"on http - https - socks 127.0.0.1:1", "on http 127.0.0.1:2 https 127.0.0.1:2 socks 127.0.0.1:2", "off"}},
        {"mixed then http: socks stays with the mixed",
         {K::Mixed, K::Http},
         {1, 0},
         {"on http 127.0.0.1:1 https 127.0.0.1:1 socks 127.0.0.1:1",
          "on http 127.0.0.1:2 https 127.0.0.1:2 socks 127.0.0.1:1",
          "on http 127.0.0.1:1 https 127.0.0.1:1 socks 127.0.0.1:1", "off"}},
        {"three http: an older one going changes nothing",
         {K::Http, K::Http, K::Http},
         {0, 2, 1},
         {h1, "on http 127.0.0.1:2 https 127.0.0.1:2 socks -", "on http 127.0.0.1:3 https 127.0.0.1:3 socks -",
          "on http 127.0.0.1:2 https 127.0.0.1:2 socks -", "off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the guards so that it is destroyed after them, and still records if one
        // of them is released late.
        RecordedSetter setter;
        std::vector<std::unique_ptr<SystemProxyGuard>> guards;
        // Port i + 1 identifies the guard in the recorded text: index 0 is port 1.
        for (size_t i = 0; i < c.kinds.size(); ++i)
            guards.push_back(enable_inbound_system_proxy(true, c.kinds[i], "127.0.0.1", static_cast<uint16_t>(i + 1)));
        // Resetting leaves an empty slot instead of erasing it, so the remaining indexes in drop
        // stay valid.
        for (size_t i : c.drop) guards[i].reset();
        EXPECT_EQ(SetterCalls::calls, c.calls);
    }
}

}  // namespace inbound_test
}  // namespace korvane::proxy
