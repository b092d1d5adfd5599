/*
 * Checks the outbound base class, the reading of its settings from config, path statistics as
 * JSON, and the registry that builds configured outbounds. The base-class tests drive a stub
 * subclass through test::run_async, partly against real loopback sockets. The registry tests use
 * stub builders that log the tags they build in a shared list; the build helper clears that list,
 * fills a fresh registry and returns a copy of the log with the outcome. Errors are mostly
 * compared as exact text, so rewording a message breaks tests here.
 */
#include "proxy/outbound/outbound.hpp"

#include <sys/socket.h>

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;

// The least an outbound must say of itself; the rest are the interface's defaults.
class FakeOutbound : public Outbound {
public:
    // Takes the whole settings struct, for tests that need a DNS name, an interface or a short
    // connect timeout.
    explicit FakeOutbound(OutboundSettings settings, std::string protocol = "direct")
        : Outbound(std::move(settings)), protocol_(std::move(protocol)) {}
    // Shorthand that delegates to the constructor above with no DNS name, no bind interface and
    // the default timeout, so those getters show their unset state.
    FakeOutbound(std::string tag, std::string protocol)
        : FakeOutbound(OutboundSettings{std::move(tag), std::nullopt, std::nullopt, kDefaultConnectTimeout}, std::move(protocol)) {}
    std::string_view protocol() const override { return protocol_; }
    awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr&) override {
        co_return Error("no udp");
    }
    // Fails with its own text, distinct from the one in handshake, so the message alone tells how
    // far a connect got.
    awaitable<Result<ProxyStream>> open_stream() override { co_return Error("open failed"); }
    awaitable<Result<ProxyStream>> handshake(ProxyStream, const TargetAddr&) override {
        ++handshakes;
        co_return Error("handshake reached");
    }
    using Outbound::bind_udp;
    using Outbound::dial_tcp;
    using Outbound::resolve;

    // Counts handshake calls. Zero after a failed connect proves that the default connect stopped
    // at open_stream and did not go on with a stream it never got.
    int handshakes = 0;

private:
    std::string protocol_;
};

TEST(OutboundDefaults, AnswerNothingWhereAKindSaysNothing) {
    FakeOutbound o("a", "direct");
    auto target = TargetAddr::parse("example.org:80").value();
    // The inherited connect is under test: it has to call the stub's open_stream first and hand
    // its error back unchanged.
    auto connect = test::run_async([&](auto) { return o.connect(target); });
    ASSERT_FALSE(connect.ok());
    EXPECT_EQ(connect.error().message(), "open failed");
    EXPECT_EQ(o.handshakes, 0);
    EXPECT_EQ(test::run_async([&](auto) { return o.connect_origin(target); }).error().message(), "not implemented");
    EXPECT_FALSE(test::run_async([&](auto) { return o.uplink_path_stats(); }).has_value());
    EXPECT_FALSE(test::run_async([&](auto) { return o.downlink_path_stats(); }).has_value());
    // The answer has two layers: the Result is ok because asking did not fail, and the optional
    // inside is empty because there is no value for the key. Checking just one layer would let an
    // error pass for "not set".
    auto flag = test::run_async([&](auto) { return o.query_flag("k", "v"); });
    ASSERT_TRUE(flag.ok());
    EXPECT_FALSE(flag->has_value());
    EXPECT_EQ(o.as_selector(), nullptr);
    EXPECT_FALSE(o.is_pool());
    EXPECT_EQ(o.dns(), std::nullopt);
    EXPECT_EQ(o.bind_interface(), std::nullopt);
    EXPECT_EQ(o.connect_timeout(), std::chrono::seconds(30));
}

TEST(OutboundSettings, AnEntrysSettingsAndTimeoutsBeyondTheClockAsNoLimit) {
    config::OutboundConfig cfg;
    // An entry with nothing filled in: optional fields stay empty rather than becoming empty
    // strings, and the timeout falls back to 30 seconds.
    auto plain = outbound_settings("t", cfg);
    EXPECT_EQ(plain.tag, "t");
    EXPECT_EQ(plain.dns, std::nullopt);
    EXPECT_EQ(plain.bind_interface, std::nullopt);
    EXPECT_EQ(plain.connect_timeout, std::chrono::seconds(30));
    cfg.dns = "d";
    cfg.bind_interface = "eth9";
    cfg.connect_timeout = 5;
    auto set = outbound_settings("t", cfg);
    EXPECT_EQ(set.dns, "d");
    EXPECT_EQ(set.bind_interface, "eth9");
    EXPECT_EQ(set.connect_timeout, std::chrono::seconds(5));
    // Seconds that do not fit a steady-clock duration would wrap into a limit already passed.
    for (uint64_t secs : {uint64_t{10'000'000'000}, uint64_t{INT64_MAX}, UINT64_MAX}) {
        // With a steady clock that counts nanoseconds in 64 signed bits, the longest duration is
        // about 9.2e18 ns. The smallest case, 10'000'000'000 s, is 1e19 ns and already too long,
        // so it must become duration::max() before any multiplication can wrap.
        cfg.connect_timeout = secs;
        EXPECT_EQ(outbound_settings("t", cfg).connect_timeout, std::chrono::steady_clock::duration::max()) << secs;
    }
}

TEST(OutboundSettings, EveryKindTakesATimeoutBeyondTheClockAsNoLimit) {
    // One entry carries the fields for these kinds together, so a kind has to accept fields it has
    // no use for. The loop catches a builder that converts the timeout by itself instead of
    // sharing the clamped conversion.
    for (std::string type : {"direct", "dns", "socks5", "shadowsocks", "vmess"}) {
        config::Outbounds outbounds;
        config::OutboundConfig cfg;
        cfg.type = type;
        cfg.address = "127.0.0.1";
        cfg.port = 1;
        cfg.password = "pw";
        cfg.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
        cfg.dns = "d";
        cfg.connect_timeout = UINT64_MAX;
        outbounds.servers.emplace("out", cfg);
        OutboundRegistry registry;
        // Uses the real table of kinds, not the stubs further down, so the real constructors run.
        // The port is a dummy: the test builds and reads the outbound but asks for no connection.
        auto built = registry.build(outbounds, outbound_kinds());
        ASSERT_TRUE(built) << type << ": " << built.error().one_line();
        EXPECT_EQ(registry.get("out").value()->connect_timeout(), std::chrono::steady_clock::duration::max()) << type;
    }
}

TEST(OutboundSettings, AServerIsTheEntrysAddressAndPort) {
    config::OutboundConfig cfg;
    // With neither field set the address is reported first. The next check sets just the port and
    // expects the same message, which fixes the order of the two tests.
    EXPECT_EQ(outbound_server("socks5", "up", cfg).error().message(), "socks5 outbound 'up' requires address");
    cfg.port = 1080;
    EXPECT_EQ(outbound_server("socks5", "up", cfg).error().message(), "socks5 outbound 'up' requires address");
    cfg.address = "example.org";
    cfg.port.reset();
    EXPECT_EQ(outbound_server("vmess", "vm", cfg).error().message(), "vmess outbound 'vm' requires port");
    cfg.port = 1080;
    EXPECT_EQ(outbound_server("socks5", "up", cfg).value(), TargetAddr::domain("example.org", 1080).value());
    // An IPv6 literal in brackets must become a socket address, not a domain name that happens to
    // contain colons.
    cfg.address = "[::1]";
    EXPECT_EQ(outbound_server("socks5", "up", cfg).value(), TargetAddr::socket(ip::make_address("::1"), 1080));
    // Set but empty differs from unset: it gets past the "requires address" check and is refused
    // as a host name, hence the ":1080" in the message.
    cfg.address = "";
    EXPECT_EQ(outbound_server("socks5", "up", cfg).error().message(), "Empty hostname in address: :1080");
}

TEST(OutboundDefaults, ResolvePassesSocketsAndNeedsADnsServerForNames) {
    FakeOutbound o("a", "direct");
    auto sock = TargetAddr::parse("10.0.0.1:443").value();
    // A target that is already an IP address comes back as it is. This outbound names no DNS
    // server, so any lookup would have failed as it does below.
    EXPECT_EQ(test::run_async([&](auto) { return o.resolve(sock); }).value(), *sock.as_socket());
    auto name = TargetAddr::parse("example.org:443").value();
    // Without a name in its settings the outbound asks for "default_server". No DNS server is set
    // up in this test, so the error shows which name was looked up; the second outbound shows its
    // own setting, "mine", winning over that default.
    EXPECT_EQ(test::run_async([&](auto) { return o.resolve(name); }).error().message(),
              "can not find dns: default_server");
    FakeOutbound mine(OutboundSettings{"a", "mine", std::nullopt, kDefaultConnectTimeout});
    EXPECT_EQ(test::run_async([&](auto) { return mine.resolve(name); }).error().message(), "can not find dns: mine");
}

TEST(OutboundDefaults, DialReachesLoopbackEvenWithAnUnknownInterfaceName) {
    // Binding to an interface that does not exist would fail, so a dial that succeeds shows that
    // loopback targets skip the bind.
    FakeOutbound o(OutboundSettings{"a", std::nullopt, "no-such-interface0", kDefaultConnectTimeout});
    auto ok = test::run_async([&](auto ex) -> awaitable<bool> {
        // Port 0 lets the kernel choose a free port, read back through local_endpoint. Nothing
        // calls accept: the kernel completes the handshake for a listening socket by itself.
        ip::tcp::acceptor acc(ex, {ip::make_address("127.0.0.1"), 0});
        auto s = co_await o.dial_tcp(SocketAddr::from(acc.local_endpoint()));
        // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine may
        // not contain. The streamed error is evaluated only if the check fails, so a good result
        // is not asked for its error.
        EXPECT_TRUE(s.ok()) << s.error().one_line();
        co_return s.ok();
    });
    EXPECT_TRUE(ok);
}

TEST(OutboundDefaults, DialFailuresAreTheSystemsOrTheTimeLimits) {
    // Short enough to keep the hanging dial below quick; the refused dial normally answers well
    // before it.
    FakeOutbound o(OutboundSettings{"a", std::nullopt, std::nullopt, std::chrono::milliseconds(200)});
    auto refused = test::run_async([&](auto ex) -> awaitable<Result<ip::tcp::socket>> {
        uint16_t port;
        {
            // The inner scope closes the listener before the dial, leaving a port number that was
            // just valid but has nobody listening.
            ip::tcp::acceptor acc(ex, {ip::make_address("127.0.0.1"), 0});
            port = acc.local_endpoint().port();
        }
        co_return co_await o.dial_tcp(SocketAddr{ip::make_address("127.0.0.1"), port});
    });
    // 111 is ECONNREFUSED on Linux, so the expected text ties this check to that platform.
    EXPECT_EQ(refused.error().message(), "Connection refused (os error 111)");

    // A listener whose accept queue is full drops further handshakes, so a dial there hangs.
    auto timed_out = test::run_async([&](auto ex) -> awaitable<Result<ip::tcp::socket>> {
        // The constructor already listens with a default backlog. Calling listen again on the same
        // socket shrinks the queue to the smallest size, which a few connections can fill.
        ip::tcp::acceptor acc(ex, {ip::make_address("127.0.0.1"), 0});
        ::listen(acc.native_handle(), 0);
        // Must outlive the dial: destroying these sockets would cancel their pending connects and
        // could free room in the queue. Their own outcomes do not matter, so the handlers ignore
        // the error.
        std::vector<ip::tcp::socket> fillers;
        for (int i = 0; i < 4; ++i) {
            fillers.emplace_back(ex);
            fillers.back().async_connect(acc.local_endpoint(), [](boost::system::error_code) {});
        }
        co_return co_await o.dial_tcp(SocketAddr::from(acc.local_endpoint()));
    });
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message(), "connect timeout");
}

TEST(OutboundDefaults, UdpForALoopbackPeerStaysUnbound) {
    FakeOutbound o("a", "direct");
    // Reports the local port of the new socket. Port 0 means the kernel has assigned none yet, so
    // the socket was not bound to any local address.
    auto port = test::run_async([&](auto) -> awaitable<uint16_t> {
        auto s = co_await o.bind_udp(SocketAddr{ip::make_address("127.0.0.1"), 53});
        co_return s.value().local_endpoint().port();
    });
    EXPECT_EQ(port, 0);
}

TEST(PathStats, JsonKeysInTheirOrderAndRttInItsShortestForm) {
    // ordered_json keeps keys in the order they were inserted, while plain json would sort them
    // and put "mtu" before "sent_packets".
    nlohmann::ordered_json j = PathStats{1, 2, 1400, 1.5f};
    EXPECT_EQ(j.dump(), R"({"lost_packets":1,"sent_packets":2,"mtu":1400,"rtt":1.5})");
    // A float widened to double would print its binary tail (0.1f as 0.10000000149011612).
    struct Case {
        float rtt;
        const char* text;
    } cases[] = {
        {0.1f, "0.1"},
        {33.3f, "33.3"},
        {1.0f, "1.0"},
        {16777217.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    // 16777217 is 2^24 + 1, which a float cannot hold; the literal is already rounded to 16777216
    // before it is printed. JSON has no NaN or infinity, so those become null.
    for (const auto& c : cases) {
        nlohmann::ordered_json k = PathStats{0, 0, 0, c.rtt};
        EXPECT_EQ(k["rtt"].dump(), c.text) << c.rtt;
    }
}

// --- registry ---

config::OutboundConfig entry(std::string type, std::vector<std::string> members = {}) {
    config::OutboundConfig c;
    c.type = std::move(type);
    // Left unset without members, so a plain entry has no list at all rather than an empty one.
    if (!members.empty()) c.outbounds = std::move(members);
    return c;
}

// Tags in the order their builders succeeded. It is global because the kind table holds plain
// function pointers, which cannot capture a list. The build helper clears it, so a test must go
// through that helper to read a clean log.
std::vector<std::string> g_built;

// Cannot fail and ignores the registry. It keeps the type string from the config as its protocol.
Result<OutboundPtr> make_plain(std::string tag, const config::OutboundConfig& c, OutboundRegistry&) {
    g_built.push_back(tag);
    return OutboundPtr(std::make_shared<FakeOutbound>(tag, c.type));
}

// A group needs its members to exist when it is built.
Result<OutboundPtr> make_group(std::string tag, const config::OutboundConfig& c, OutboundRegistry& reg) {
    // KV_TRY returns early with the lookup's error, so a group whose member is not registered yet
    // fails here and its tag is not logged. This turns a wrong build order into a visible failure.
    for (const auto& m : c.outbounds.value_or(std::vector<std::string>{})) KV_TRY(reg.get(m));
    g_built.push_back(tag);
    return OutboundPtr(std::make_shared<FakeOutbound>(tag, "group"));
}

// Names are lower case while tests also write "Selector" and "DIRECT", so the registry has to fold
// case before matching. Selector stands before urltest here, yet the first order test expects
// urltest first: the build order does not follow this table.
const OutboundKind kTestKinds[] = {{"direct", &make_plain}, {"selector", &make_group}, {"urltest", &make_group}};

// What one run left behind. The order is a copy, so a later run does not change it, and the shared
// pointer keeps the registry alive for lookups.
struct Built {
    Result<void> result;
    std::vector<std::string> order;
    std::shared_ptr<OutboundRegistry> registry;
};

Built build(const config::Outbounds& o) {
    g_built.clear();
    auto reg = std::make_shared<OutboundRegistry>();
    auto r = reg->build(o, kTestKinds);
    return {std::move(r), g_built, reg};
}

TEST(OutboundRegistry, PlainFirstThenUrltestThenSelector) {
    config::Outbounds o;
    // The selector needs the url-test group "u", which sorts after "g", so building in plain tag
    // order would fail on a missing member.
    o.servers["g"] = entry("Selector", {"a", "u"});
    o.servers["u"] = entry("urltest", {"a"});
    o.servers["a"] = entry("DIRECT");
    o.servers["b"] = entry("direct");
    auto b = build(o);
    ASSERT_TRUE(b.result.ok()) << b.result.error().one_line();
    EXPECT_EQ(b.order, (std::vector<std::string>{"a", "b", "u", "g"}));
}

TEST(OutboundRegistry, GroupsOfGroupsAreBuiltMembersFirst) {
    config::Outbounds o;
    o.servers["a"] = entry("direct");
    o.servers["t"] = entry("urltest", {"s"});  // a url-test group over a selector group
    o.servers["s"] = entry("selector", {"a"});
    o.servers["p"] = entry("selector", {"q"});  // a selector over a later-named selector
    o.servers["q"] = entry("selector", {"a"});
    auto b = build(o);
    ASSERT_TRUE(b.result.ok()) << b.result.error().one_line();
    // After the plain "a", the order fits a walk that reaches "t" and builds its member "s" first,
    // then reaches "p" and builds "q" first. "s" appears once: a group already built as a member
    // is not built again.
    EXPECT_EQ(b.order, (std::vector<std::string>{"a", "s", "t", "q", "p"}));
}

TEST(OutboundRegistry, AMemberCycleFailsTheSameWayEveryRun) {
    config::Outbounds o;
    o.servers["x"] = entry("selector", {"y"});
    o.servers["y"] = entry("selector", {"x"});
    auto b = build(o);
    ASSERT_FALSE(b.result.ok());
    // The message fits a walk that enters at "x", goes on to its member "y", and finds "x" still
    // unbuilt there. The text is fixed so that the walk cannot start at a different group from run
    // to run.
    EXPECT_EQ(b.result.error().one_line(), "outbound 'y': can not find outbound: x");
}

TEST(OutboundRegistry, DefaultServerIsTheFinalOutboundOrTheFirstTag) {
    config::Outbounds o;
    o.servers["zeta"] = entry("direct");
    o.servers["alpha"] = entry("direct");
    auto first = build(o);
    ASSERT_TRUE(first.result.ok());
    auto def = first.registry->get(kDefaultServer).value();
    // Compares pointers: the default name must lead to the very same object, not to a second one
    // built from the same entry. "alpha" wins although "zeta" was added first, so the first tag is
    // the first by name.
    EXPECT_EQ(def, first.registry->get("alpha").value());

    // Reusing the config is fine because build makes a new registry, leaving the earlier one as it
    // was.
    o.final_outbound = "zeta";
    auto chosen = build(o);
    ASSERT_TRUE(chosen.result.ok());
    EXPECT_EQ(chosen.registry->get(kDefaultServer).value(), chosen.registry->get("zeta").value());
    EXPECT_EQ(chosen.registry->get("nope").error().message(), "can not find outbound: nope");
}

TEST(OutboundRegistry, BuildFailures) {
    struct Case {
        std::map<std::string, std::string> servers;  // tag -> type
        std::optional<std::string> final_outbound;
        std::string message;
    } cases[] = {
        {{{"a", "FTP"}}, std::nullopt, "outbound 'a': Unknown outbound type: ftp"},
        {{}, std::nullopt, "at least one outbound must be registered before setting default_server"},
        {{}, "a", "Final outbound tag 'a' not found in servers config"},
        {{{"a", "direct"}}, "b", "Final outbound tag 'b' not found in servers config"},
    };
    // The cases also fix precedence: with no servers at all, a final tag that is set gives the
    // "not found" error and not the one about needing an outbound. The type "FTP" is reported in
    // lower case, as it was matched.
    for (const auto& c : cases) {
        config::Outbounds o;
        for (const auto& [tag, type] : c.servers) o.servers[tag] = entry(type);
        o.final_outbound = c.final_outbound;
        auto b = build(o);
        ASSERT_FALSE(b.result.ok());
        EXPECT_EQ(b.result.error().one_line(), c.message);
    }
}

TEST(OutboundRegistry, UnknownKindIsRefused) {
    config::Config cfg;
    cfg.outbounds.servers["a"] = entry("carrier-pigeon");
    // Enters through init_outbounds with a whole config, so the kind table is the program's own
    // and not kTestKinds.
    auto r = init_outbounds(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "outbound 'a': Unknown outbound type: carrier-pigeon");
}

// The kinds' own words behind the entry's tag, also where those words name it already.
TEST(OutboundRegistry, AKindsFailureNamesItsEntry) {
    struct Case {
        std::string tag, type;
        // Breaks one thing in an entry that is otherwise filled in, so the failure can come from
        // that change alone.
        std::function<void(config::OutboundConfig&)> edit;
        std::string line;
    } cases[] = {
        {"t", "trojan", [](auto& c) { c.password.reset(); }, "outbound 't': trojan outbound 't' requires password"},
        {"t", "trojan", [](auto& c) {
             config::OutboundTlsConfig tls;
             tls.enable = true;
             tls.ca = "/nowhere/ca.pem";
             c.tls = tls;
         },
         "outbound 't': Failed to open certificate file: /nowhere/ca.pem: No such file or directory (os error 2)"},
        {"t", "trojan", [](auto& c) {
             config::OutboundTlsConfig tls;
             tls.enable = true;
             // Spaces and an exclamation mark cannot stand in a DNS name; the entry is refused
             // while being built, before any connection.
             tls.server_name = "not a name!";
             c.tls = tls;
         },
         "outbound 't': invalid dns name"},
        {"g", "selector",
         [](auto& c) {
             c.outbounds = std::vector<std::string>{"zz"};
             c.default_outbound = "zz";
         },
         "outbound 'g': can not find outbound: zz"},
    };
    for (const auto& c : cases) {
        // Hides the helper function of the same name inside this loop. The common fields are set
        // first because edit may remove one, as the missing password case does.
        config::OutboundConfig entry;
        entry.type = c.type;
        entry.address = "127.0.0.1";
        entry.port = 443;
        entry.password = "pw";
        c.edit(entry);
        config::Outbounds o;
        o.servers[c.tag] = entry;
        OutboundRegistry registry;
        auto r = registry.build(o, outbound_kinds());
        ASSERT_FALSE(r.ok()) << c.line;
        // one_line joins the registry's prefix with the kind's message, so a tag the kind also
        // mentions appears twice.
        EXPECT_EQ(r.error().one_line(), c.line);
    }
}

}  // namespace
}  // namespace korvane::proxy
