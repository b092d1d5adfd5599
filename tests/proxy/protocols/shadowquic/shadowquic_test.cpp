// The ShadowQUIC outbound and inbound over an in-memory QUIC connection: construction rules,
// authentication, the cached connection and its rebuilds, the statistics extension both ways.

#include "proxy/protocols/shadowquic/shadowquic_inbound.hpp"
#include "proxy/protocols/shadowquic/shadowquic_outbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/fake_quic.hpp"
#include "support/log_capture.hpp"
#include "support/task_end.hpp"
#include "proxy/router/route_test_util.hpp"
#include "utils/log_task_end.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Bytes = std::vector<uint8_t>;
using test::FakeQuicConnection;

// Complete on purpose and without a tls record: a test that removes or breaks one key knows that
// the refusal comes from that key.
config::OutboundConfig sq_out_cfg() {
    config::OutboundConfig c;
    c.type = "shadowquic";
    c.address = "127.0.0.1";
    c.port = 4443;
    c.username = "alice";
    c.password = "secret";
    return c;
}

// Same user and password as the outbound config, so the hash each end derives from its own config
// agrees.
config::InboundConfig sq_in_cfg() {
    config::InboundConfig c;
    c.type = "shadowquic";
    c.address = "127.0.0.1";
    c.port = 4443;
    c.username = "alice";
    c.password = "secret";
    return c;
}

// Each row breaks one thing in a valid config and expects the whole error line. Outbound errors
// carry the tag 'sq', while the inbound ones carry no tag, so the texts can't be shared between
// the two tables.
TEST(ShadowQuicConfig, OutboundAndInboundCheckTheirKeysInOrder) {
    struct Case {
        const char* what;
        std::function<void(config::OutboundConfig&)> edit;
        std::string error;
    } out_cases[] = {
        {"no username", [](auto& c) { c.username.reset(); }, "shadowquic outbound 'sq' requires username"},
        {"no password", [](auto& c) { c.password.reset(); }, "shadowquic outbound 'sq' requires password"},
        {"no address", [](auto& c) { c.address.reset(); }, "shadowquic outbound 'sq' requires address"},
        {"no port", [](auto& c) { c.port.reset(); }, "shadowquic outbound 'sq' requires port"},
        {"half JLS",
         [](auto& c) {
             // The password half stays unset here. The user name and password of the base config
             // remain, so the refusal is about the JLS pair and not about the login.
             c.tls = config::OutboundTlsConfig{};
             c.tls->enable_jls = true;
             c.tls->jls_username = "u";
         },
         "JLS requires both jls_username and jls_password"},
    };
    for (const auto& c : out_cases) {
        // A fresh copy for each row, so one edit can't leak into the next.
        auto cfg = sq_out_cfg();
        c.edit(cfg);
        auto r = ShadowQuicOutbound::build("sq", cfg);
        // ASSERT rather than EXPECT: if the build succeeded there would be no error for the next
        // line to read.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().one_line(), c.error) << c.what;
    }
    // JLS needs neither user name nor password, and then there is no credential to send.
    auto jls = sq_out_cfg();
    jls.username.reset();
    jls.password.reset();
    jls.tls = config::OutboundTlsConfig{};
    jls.tls->enable_jls = true;
    jls.tls->jls_username = "u";
    jls.tls->jls_password = "p";
    auto built = ShadowQuicOutbound::build("sq", jls);
    ASSERT_TRUE(built.ok()) << built.error().one_line();
    // An empty credential is what later makes the connection skip the authentication stream, as
    // the JLS connection test checks.
    EXPECT_FALSE((*built)->credential());
    // The config sets no timeout of its own, so ten seconds is what the outbound falls back to.
    EXPECT_EQ((*built)->connect_timeout(), std::chrono::seconds(10));

    // The match is exact and case-sensitive. "datagram" selects datagrams, while "Datagram" falls
    // back to streams, just as a missing key does.
    struct Mode {
        std::optional<std::string> udp_mod;
        UdpMode want;
    } modes[] = {{"datagram", UdpMode::OverDatagram}, {"Datagram", UdpMode::OverStream},
                 {"stream", UdpMode::OverStream}, {std::nullopt, UdpMode::OverStream}};
    for (const auto& m : modes) {
        auto cfg = sq_out_cfg();
        cfg.udp_mod = m.udp_mod;
        // value() also demands that the build succeeds: an unrecognised spelling is not a
        // configuration error.
        EXPECT_EQ(ShadowQuicOutbound::build("sq", cfg).value()->udp_mode(), m.want) << m.udp_mod.value_or("(none)");
    }

    struct InCase {
        const char* what;
        std::function<void(config::InboundConfig&)> edit;
        std::string error;
    } in_cases[] = {
        {"TLS off",
         [](auto& c) {
             // A record that is present but switched off is refused, whereas no record at all is
             // accepted, as the unedited config further down shows.
             c.tls = config::InboundTlsConfig{};
             c.tls->enable = false;
         },
         "ShadowQuic inbound requires TLS to be enabled"},
        {"no username", [](auto& c) { c.username.reset(); }, "requires username"},
        {"no password", [](auto& c) { c.password.reset(); }, "requires password"},
        {"no address", [](auto& c) { c.address.reset(); }, "require address"},
        {"no port", [](auto& c) { c.port.reset(); }, "require port"},
    };
    for (const auto& c : in_cases) {
        auto cfg = sq_in_cfg();
        c.edit(cfg);
        auto r = ShadowQuicInbound::create("in", cfg);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().one_line(), c.error) << c.what;
    }
    auto in_cfg = sq_in_cfg();
    // The idle timeout is expected to come out as the handshake timeout: 5 in the config reads
    // back as five seconds.
    in_cfg.idle_timeout = 5;
    auto in = ShadowQuicInbound::create("in", in_cfg);
    ASSERT_TRUE(in.ok());
    // create hands back a general inbound pointer. The downcast holds because this create belongs
    // to ShadowQuicInbound, and it is needed to reach the accessors below.
    auto* sq = static_cast<ShadowQuicInbound*>(in->get());
    EXPECT_EQ(sq->handshake_timeout(), std::chrono::seconds(5));
    EXPECT_EQ(sq->listen(), "127.0.0.1:4443");
    // The inbound keeps the hash of the login, the same value a client puts into its
    // authentication message.
    EXPECT_EQ(sq->credential(), codec::shadowquic_auth_hash("alice", "secret").value());
}

TEST(ShadowQuicConfig, InboundTakesTlsOrJlsAloneAndNeedsALoginOnlyWithoutJls) {
    // JLS is on in every record made here; `enable` switches ordinary TLS alone. So jls(false,
    // "u", "p") is JLS without TLS.
    auto jls = [](bool enable, std::optional<std::string> user, std::optional<std::string> pass) {
        config::InboundTlsConfig t;
        t.enable = enable;
        t.enable_jls = true;
        t.jls_username = std::move(user);
        t.jls_password = std::move(pass);
        return t;
    };
    // Two rows are easy to misread. An absent tls record passes but an empty one counts as TLS
    // switched off. And with JLS on, a login in the config is ignored, so the outcome is "no
    // login" even though alice and secret are set.
    struct Case {
        const char* what;
        std::optional<config::InboundTlsConfig> tls;
        bool login;
        std::string outcome;  // "login", "no login" or the error
    } cases[] = {
        {"no tls key", std::nullopt, true, "login"},
        {"no tls key, no login", std::nullopt, false, "requires username"},
        {"empty tls record", config::InboundTlsConfig{}, true, "ShadowQuic inbound requires TLS to be enabled"},
        {"JLS alone", jls(false, "u", "p"), false, "no login"},
        {"JLS alone, a login too", jls(false, "u", "p"), true, "no login"},
        {"JLS and TLS", jls(true, "u", "p"), false, "no login"},
        {"JLS alone without its password", jls(false, "u", std::nullopt), false,
         "JLS requires both jls_username and jls_password"},
        {"JLS alone with an empty user", jls(false, "", "p"), true, "JLS requires both jls_username and jls_password"},
    };
    for (const auto& c : cases) {
        auto cfg = sq_in_cfg();
        cfg.tls = c.tls;
        // Both login keys go together, yet the expected error names just the username, because
        // that one is checked first. The row with half a JLS pair has no login either and still
        // reports JLS, so the JLS check comes before the login check.
        if (!c.login) {
            cfg.username.reset();
            cfg.password.reset();
        }
        auto r = ShadowQuicInbound::create("in", cfg);
        // Folds three results into one string so that a single column can expect any of them: the
        // error text if create failed, otherwise whether a credential was stored.
        std::string outcome = !r.ok() ? r.error().one_line()
                              : static_cast<ShadowQuicInbound&>(**r).credential() ? "login"
                                                                                   : "no login";
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
}

// An outbound whose connections are fake ones, each served by the real inbound connection task.
struct SqRig {
    std::shared_ptr<ShadowQuicOutbound> out;
    // Filled together by each successful dial, so clients[i] and servers[i] are the two ends of
    // one connection. A failed dial adds to neither.
    std::vector<std::shared_ptr<FakeQuicConnection>> clients, servers;
    // When false, no server task is started and the test has to play the peer itself on
    // servers[i].
    bool serve = true;
    // Runs on the client end before the outbound receives it, so a setting made here is in force
    // from the first stream on.
    std::function<void(FakeQuicConnection&)> on_dial;
    // Counts attempts, failed ones included, so it can be larger than clients.size().
    int dials = 0;
    int dial_turns = 0;  // scheduler rounds a dial takes, so that other requests come meanwhile
    // While set, every dial fails with it; a test resets it to let dials succeed again.
    std::optional<Error> dial_error;
};

// Routes every request to an outbound that refuses it.
RouterPtr sq_router() {
    // With an empty rule list no request can match a rule, so all go to the refusing outbound. The
    // server can then read and route requests without touching a network.
    return std::make_shared<Router>(std::vector<Rule>{}, config::RouterMode::Rule,
                                    std::make_shared<routetest::TestOutbound>("refuse", true));
}

// Builds the outbound and replaces its dialer by one that makes fake pairs. Without a server
// credential the server asks for no authentication, which is the setup for JLS.
std::shared_ptr<SqRig> sq_rig(asio::any_io_executor ex, config::OutboundConfig cfg,
                              std::optional<codec::ShadowQuicCredential> server_credential) {
    auto rig = std::make_shared<SqRig>();
    rig->out = ShadowQuicOutbound::build("sq", cfg).value();
    // One context serves all the connections of the rig, as it would for a single listening
    // inbound.
    auto ctx = std::make_shared<ShadowQuicServerContext>(ShadowQuicServerContext{
        .tag = "in", .credential = server_credential, .handshake_timeout = std::chrono::seconds(5), .router = sq_router()});
    // The rig owns the outbound and the outbound owns this dialer. A strong pointer captured here
    // would close that circle and none of them would ever be freed.
    std::weak_ptr<SqRig> weak = rig;
    rig->out->set_dialer([weak, ex, ctx]() -> awaitable<Result<ShadowQuicOutbound::Dialed>> {
        // Turned into a strong pointer for the length of the dial, because the coroutine suspends
        // below and uses the rig again afterwards.
        auto rig = weak.lock();
        ++rig->dials;
        co_await test::turn_through_scheduler(rig->dial_turns);
        // Looked at after the scheduler turns, so that a failing dial also stays pending long
        // enough for other requests to queue behind it.
        if (rig->dial_error) co_return *rig->dial_error;
        auto [c, s] = FakeQuicConnection::pair(ex);
        // Has to come before the client end is returned, since the outbound may open its
        // authentication stream straight away.
        if (rig->on_dial) rig->on_dial(*c);
        rig->clients.push_back(c);
        rig->servers.push_back(s);
        // The server runs as a task of its own on the same executor. It makes progress when the
        // test suspends, which is why tests take scheduler turns before they look at the server's
        // end.
        if (rig->serve)
            asio::co_spawn(ex, shadowquic_connection_task(ctx, s, std::make_shared<QuicUdpState>()),
                           LogTaskEnd{"test", "server"});
        co_return ShadowQuicOutbound::Dialed{.conn = c, .keep = nullptr};
    });
    return rig;
}

// Call this before a test coroutine returns: the server tasks wait for streams on their
// connections and end when those close. Clients that a test has already closed are simply closed
// again.
void sq_close_all(SqRig& rig) {
    for (auto& c : rig.clients) c->close(0, "");
}

TEST(ShadowQuicOutbound, AuthenticatesOnceThenWritesConnectOnEachNewStream) {
    // Captures from before the first dial, so the counts below cover the whole life of the
    // connection.
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto cred = codec::shadowquic_auth_hash("alice", "secret").value();
        auto rig = sq_rig(ex, sq_out_cfg(), cred);
        auto target = TargetAddr::domain("example.org", 443).value();
        // The first request dials and starts authentication; the second, to the same target,
        // should find the connection cached.
        auto s1 = co_await rig->out->connect(target);
        auto s2 = co_await rig->out->connect(target);
        EXPECT_TRUE(s1.ok() && s2.ok());
        // Authentication and serving happen in other tasks, so give them time to run before
        // counting streams and log lines.
        co_await test::turn_through_scheduler(30);
        EXPECT_EQ(rig->clients.size(), 1u);  // the second request reused the connection
        auto& c = *rig->clients[0];
        // One authentication stream plus one stream for each of the two connects.
        EXPECT_EQ(c.bi_out.size(), 3u);
        // EXPECT does not stop the test, and ASSERT can't be used here because its plain return is
        // not allowed in a coroutine. An explicit check therefore guards the indexing below.
        if (c.bi_out.size() < 2) co_return true;
        EXPECT_EQ(c.bi_out[0]->written, codec::encode_auth_message(cred));
        EXPECT_TRUE(c.bi_out[0]->fin);
        // The second stream starts directly with the request: nothing is repeated from the
        // authentication stream.
        EXPECT_EQ(c.bi_out[1]->written, codec::encode_connect_request(target));
        EXPECT_EQ(logs.count("reuse quic connection"), 1u);
        EXPECT_EQ(logs.count("authenticated"), 1u);
        // The server never answers on the authentication stream: it finishes it empty.
        EXPECT_TRUE(rig->servers[0]->bi_out[0]->written.empty());
        // The router refused both requests, yet the connection stays open: such a refusal concerns
        // one stream.
        EXPECT_FALSE(rig->servers[0]->closed_with);
        sq_close_all(*rig);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicOutbound, WrongCredentialClosesTheConnectionWith0x107) {
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        // The server holds the hash of another password, so the message from alice with "secret"
        // is well formed but does not match.
        auto rig = sq_rig(ex, sq_out_cfg(), codec::shadowquic_auth_hash("alice", "other").value());
        (void)co_await rig->out->connect(TargetAddr::domain("example.org", 443).value());
        co_await test::turn_through_scheduler(30);
        // The server ends the whole connection, not just the stream. The same code is used when a
        // client skips authentication.
        EXPECT_EQ(rig->servers[0]->closed_with, 0x107u);
        co_return true;
    });
    EXPECT_TRUE(finished);
    // Tells this refusal from the one for a wrong first command, which closes with the same code
    // but logs another reason.
    EXPECT_EQ(logs.count("QUIC conn error: auth failed: Invalid auth hash"), 1u);
    EXPECT_EQ(logs.count("QUIC conn closed"), 1u);
}

TEST(ShadowQuicOutbound, WithJlsNoAuthStreamIsSentAndAConnectFirstIsServed) {
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto cfg = sq_out_cfg();
        cfg.tls = config::OutboundTlsConfig{};
        cfg.tls->enable_jls = true;
        cfg.tls->jls_username = "u";
        cfg.tls->jls_password = "p";
        // No credential on the server either: both ends have to agree that no authentication
        // stream will come.
        auto rig = sq_rig(ex, cfg, std::nullopt);
        // The statistics query is the first request on this outbound, so it also builds the
        // connection.
        auto stats = co_await rig->out->downlink_path_stats();
        EXPECT_TRUE(stats.has_value());
        auto& c = *rig->clients[0];
        // Stream 0 is the request itself. If the client had sent an authentication message, that
        // would stand here and the request would follow on stream 1.
        EXPECT_EQ(c.bi_out[0]->written, Bytes(codec::kConnStatsRequest.begin(), codec::kConnStatsRequest.end()));
        sq_close_all(*rig);
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(logs.count("authenticated"), 0u);
}

TEST(ShadowQuicOutbound, ClosedOrBrokenCachedConnectionIsReplaced) {
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto rig = sq_rig(ex, sq_out_cfg(), codec::shadowquic_auth_hash("alice", "secret").value());
        auto target = TargetAddr::domain("example.org", 80).value();
        { auto got = co_await rig->out->connect(target); EXPECT_TRUE(got.ok()); }
        // Closed while cached: the outbound notices on the next request, logs it and dials a
        // second connection.
        rig->clients[0]->close(0, "server restarted");
        { auto got = co_await rig->out->connect(target); EXPECT_TRUE(got.ok()); }
        EXPECT_EQ(rig->clients.size(), 2u);
        EXPECT_EQ(logs.count("exists connection closed: "), 1u);

        // Open but refusing streams: one warning, a new connection, the stream opened there.
        rig->clients[1]->fail_open_bi = true;
        { auto got = co_await rig->out->connect(target); EXPECT_TRUE(got.ok()); }
        EXPECT_EQ(rig->clients.size(), 3u);
        EXPECT_EQ(logs.count("Cached ShadowQuic connection invalid (bi-stream error: stream limit reached), reconnecting"), 1u);

        // The retry refuses too: no third attempt.
        rig->clients[2]->fail_open_bi = true;
        // Connection 3, now cached, refuses streams, and with this hook its replacement refuses
        // them as well. It must be set before the connect, since the dial happens inside it.
        rig->on_dial = [](FakeQuicConnection& c) { c.fail_open_bi = true; };
        auto failed = co_await rig->out->connect(target);
        EXPECT_FALSE(failed.ok());
        if (!failed) {
            // The text is that of the second failure, after the rebuild, and not the warning about
            // the cached connection.
            EXPECT_EQ(failed.error().one_line(), "failed to open bistream after reconnection: stream limit reached");
        }
        // Up from three: one replacement was dialled for the failed request and no more.
        EXPECT_EQ(rig->clients.size(), 4u);

        // An interface change forgets the cached connection, so the next request dials again.
        rig->on_dial = nullptr;
        // The hook is cleared first, or the fifth connection would refuse its streams like the
        // fourth. Without this call the next request would find connection 4 still cached.
        rig->out->forget_connection();
        { auto got = co_await rig->out->connect(target); EXPECT_TRUE(got.ok()); }
        EXPECT_EQ(rig->clients.size(), 5u);
        EXPECT_EQ(logs.count("reset shadowquic outbound because iface changed"), 1u);
        sq_close_all(*rig);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// Requests that come while a connection is being built wait for that build: a burst on a fresh
// outbound makes one connection, and a build that fails answers every waiter with its error.
TEST(ShadowQuicOutbound, ABurstOfFirstRequestsSharesOneBuild) {
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto rig = sq_rig(ex, sq_out_cfg(), codec::shadowquic_auth_hash("alice", "secret").value());
        // Long enough that all the requests of a burst are started while the first one is still
        // dialling.
        rig->dial_turns = 50;
        auto target = TargetAddr::domain("example.org", 80).value();
        constexpr int kBurst = 64;
        // Starts 64 requests at once and collects their outcomes. The tasks refer to `outcomes`
        // and `one` in this coroutine's frame, so it must not return before they have all
        // finished.
        auto burst = [&]() -> awaitable<std::vector<std::string>> {
            std::vector<std::string> outcomes;
            auto one = [&]() -> awaitable<void> {
                auto r = co_await rig->out->connect(target);
                outcomes.push_back(r ? "ok" : r.error().one_line());
            };
            for (int i = 0; i < kBurst; ++i) asio::co_spawn(ex, one(), test::FailOnThrow{"request"});
            // Waits with a limit: if a waiter were never woken, the burst would come back short
            // and fail the comparison instead of hanging.
            for (int turn = 0; turn < 10'000 && outcomes.size() < kBurst; ++turn) co_await test::turn_through_scheduler();
            co_return outcomes;
        };
        rig->dial_error = Error("ShadowQuic connect failed to 127.0.0.1:4443: refused");
        auto failed = co_await burst();
        // All 64 answers are the one dial error, unchanged: a waiter receives the result of the
        // build it waited for.
        EXPECT_EQ(failed, std::vector<std::string>(kBurst, rig->dial_error->one_line()));
        // A failed build wakes the waiters without each of them trying a dial of its own.
        EXPECT_EQ(rig->dials, 1);

        // The failure is not remembered: the next burst dials again and brings the count to two.
        rig->dial_error.reset();
        auto served = co_await burst();
        EXPECT_EQ(served, std::vector<std::string>(kBurst, "ok"));
        EXPECT_EQ(rig->dials, 2);
        // The failed dial never got as far as making a pair, so two dials leave one connection.
        EXPECT_EQ(rig->clients.size(), 1u);
        EXPECT_EQ(logs.count("new quic connection"), 1u);
        if (!rig->clients.empty()) {
            // 64 requests and one login make 65 streams.
            EXPECT_EQ(rig->clients[0]->bi_out.size(), size_t{kBurst} + 1);  // the login, then one each
        }
        sq_close_all(*rig);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// A connection whose peer can send nothing more is not handed out again: new requests go to a
// fresh one, while the stalled one stays open for the streams it has.
TEST(ShadowQuicOutbound, AStalledCachedConnectionIsNotHandedOutAgain) {
    test::LogCapture logs;
    bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto rig = sq_rig(ex, sq_out_cfg(), codec::shadowquic_auth_hash("alice", "secret").value());
        auto target = TargetAddr::domain("example.org", 80).value();
        auto first = co_await rig->out->connect(target);
        EXPECT_TRUE(first.ok());
        // Set while the connection is open and its first stream is still held, so nothing but the
        // stall itself can make the outbound replace it.
        rig->clients[0]->stalled = true;
        { auto got = co_await rig->out->connect(target); EXPECT_TRUE(got.ok()); }
        EXPECT_EQ(rig->clients.size(), 2u);
        { auto got = co_await rig->out->connect(target); EXPECT_TRUE(got.ok()); }
        // Still two: the stalled connection was also dropped from the cache, so the third request
        // does not go through the check and dial again.
        EXPECT_EQ(rig->clients.size(), 2u);  // the fresh one is reused
        EXPECT_EQ(logs.count("receives nothing while its streams wait, reconnecting"), 1u);
        // No close reason means the old connection was left open. Closing it would cut off the
        // stream in `first`.
        EXPECT_FALSE(rig->clients[0]->close_reason());
        sq_close_all(*rig);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicOutbound, PathStatsOfBothSides) {
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto rig = sq_rig(ex, sq_out_cfg(), codec::shadowquic_auth_hash("alice", "secret").value());
        // The uplink figures are read from the client's own end, so they are set while dialling,
        // before the query that builds the connection.
        rig->on_dial = [](FakeQuicConnection& c) {
            c.stats = {.lost_packets = 2, .sent_packets = 90, .mtu = 1350, .rtt = std::chrono::microseconds(35120)};
        };
        auto up = co_await rig->out->uplink_path_stats();
        EXPECT_TRUE(up && up->sent_packets == 90 && up->lost_packets == 2 && up->mtu == 1350);
        if (up) {
            // 35120 microseconds become 35.12 milliseconds, which a float can't hold exactly;
            // hence the tolerant comparison.
            EXPECT_FLOAT_EQ(up->rtt, 35.12f);
        }
        // Different figures on the server's end prove that the downlink answer travelled over the
        // stream and was not taken from the client's own statistics.
        rig->servers[0]->stats = {.lost_packets = 7, .sent_packets = 70, .mtu = 1452, .rtt = std::chrono::microseconds(1500)};
        auto down = co_await rig->out->downlink_path_stats();
        EXPECT_TRUE(down.has_value());
        if (down) {
            // 1500 microseconds are 1.5 milliseconds, which is exact in binary, so plain equality
            // works here.
            EXPECT_EQ(*down, (PathStats{.lost_packets = 7, .sent_packets = 70, .mtu = 1452, .rtt = 1.5f}));
        }
        // The server's reply arrived on its own stream: exactly 31 bytes, then the end.
        auto& reply = rig->servers[0]->bi_out.back();
        EXPECT_EQ(reply->written.size(), 31u);
        EXPECT_TRUE(reply->fin);
        sq_close_all(*rig);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// A peer that answers whatever comes on the next bistream with `reply`, or not at all.
awaitable<void> sq_answer(std::shared_ptr<FakeQuicConnection> server, std::optional<Bytes> reply) {
    // Accepting fails once the connection has closed; the helper then just ends.
    auto s = co_await server->accept_bi();
    if (!s) co_return;
    std::array<uint8_t, 10> req{};
    (void)co_await read_exact(**s, asio::buffer(req));
    if (reply) (void)co_await write_all(**s, asio::buffer(*reply));
    auto stall = co_await server->accept_bi();  // holds the stream until the connection ends
}

TEST(ShadowQuicOutbound, DownlinkStatsAnswerNoneOnErrorTagOrSilence) {
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto cfg = sq_out_cfg();
        cfg.tls = config::OutboundTlsConfig{};
        cfg.tls->enable_jls = true;
        cfg.tls->jls_username = "u";
        cfg.tls->jls_password = "p";
        // Two answers: bytes 1, 0, where the leading 1 is reported as an error tag, and no answer
        // at all, which has to run into the query's time limit.
        for (std::optional<Bytes> reply : {std::optional<Bytes>(Bytes{1, 0}), std::optional<Bytes>()}) {
            auto rig = sq_rig(ex, cfg, std::nullopt);
            // The real server task would accept the stream first and answer properly, so it must
            // not be started.
            rig->serve = false;
            rig->on_dial = nullptr;
            // Makes the connection ahead of the query, because the answering task needs servers[0]
            // to exist. With JLS no authentication stream comes first, so the first stream it
            // accepts is the query.
            auto live = co_await rig->out->get_connection();
            EXPECT_TRUE(live.ok());
            asio::co_spawn(ex, sq_answer(rig->servers[0], reply), LogTaskEnd{"test", "answer"});
            auto down = co_await rig->out->downlink_path_stats();
            // Both failures look the same to the caller; only the log lines below tell them apart.
            EXPECT_FALSE(down.has_value());
            sq_close_all(*rig);
        }
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(logs.count("downlink stats query failed: server returned error tag: 1"), 1u);
    EXPECT_EQ(logs.count("downlink stats query timed out after 3s"), 1u);
}

// Writes `bytes` on a new stream and finishes it; gives what the server wrote back on it.
awaitable<std::shared_ptr<test::FakePipe>> sq_send(std::shared_ptr<FakeQuicConnection> c,
                                                   std::shared_ptr<FakeQuicConnection> s, Bytes bytes) {
    auto st = co_await c->open_bi();
    (void)co_await write_all(**st, asio::buffer(bytes));
    (void)co_await (*st)->shutdown();
    co_await test::turn_through_scheduler(30);
    // The latest stream on the server's end belongs to this request as long as calls are made one
    // after another; overlapping calls could pick up each other's answers.
    co_return s->bi_out.back();
}

// The server side alone, driven by hand-written bistreams.
TEST(ShadowQuicInbound, RequestsAfterAuthenticationEachGetTheirOwnAnswer) {
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto cred = codec::shadowquic_auth_hash("alice", "secret").value();
        auto ctx = std::make_shared<ShadowQuicServerContext>(ShadowQuicServerContext{
            .tag = "in", .credential = cred, .handshake_timeout = std::chrono::seconds(5), .router = sq_router()});
        auto ends = FakeQuicConnection::pair(ex);
        auto c = ends.first;
        auto s = ends.second;
        asio::co_spawn(ex, shadowquic_connection_task(ctx, s, std::make_shared<QuicUdpState>()), LogTaskEnd{"test", "server"});
        (void)co_await sq_send(c, s, codec::encode_auth_message(cred));
        auto stats = co_await sq_send(c, s, Bytes(codec::kConnStatsRequest.begin(), codec::kConnStatsRequest.end()));
        EXPECT_EQ(stats->written.size(), 31u);
        // Two malformed variants of the statistics request: the first ends in 2 at the ninth byte,
        // the second has 1 there and another 1 behind it. Each gets the bytes 1, 0, which the
        // outbound reads as error tag 1.
        Bytes kind2_req = {0xFF, 0, 0, 0, 0, 0, 0, 0, 2};
        Bytes sel1_req = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 1};
        Bytes unknown_req = {0x02, 1, 1, 2, 3, 4, 0, 80};
        auto kind2 = co_await sq_send(c, s, kind2_req);
        EXPECT_EQ(kind2->written, (Bytes{1, 0}));
        auto sel1 = co_await sq_send(c, s, sel1_req);
        EXPECT_EQ(sel1->written, (Bytes{1, 0}));
        auto unknown = co_await sq_send(c, s, unknown_req);
        EXPECT_TRUE(unknown->written.empty());
        EXPECT_FALSE(s->closed_with);  // a failed request never ends its connection
        // The server's next accept now fails, which ends its task and writes the accept_bi line
        // counted below.
        c->close(0, "");
        co_await test::turn_through_scheduler(30);
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(logs.count("proxy request error: wrong bistream cmd."), 1u);
    EXPECT_EQ(logs.count("QUIC conn error: QUIC accept_bi error: "), 1u);
}

TEST(ShadowQuicInbound, ConnectBeforeAuthenticationClosesTheConnection) {
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        // A credential is set, so the server insists on authentication as the first thing it
        // reads.
        auto ctx = std::make_shared<ShadowQuicServerContext>(
            ShadowQuicServerContext{.tag = "in", .credential = codec::shadowquic_auth_hash("a", "b").value(),
                                    .handshake_timeout = std::chrono::seconds(5), .router = sq_router()});
        auto [c, s] = FakeQuicConnection::pair(ex);
        asio::co_spawn(ex, shadowquic_connection_task(ctx, s, std::make_shared<QuicUdpState>()), LogTaskEnd{"test", "server"});
        auto st = co_await c->open_bi();
        // A valid request that merely comes too early: it is refused for its command byte, before
        // there is any hash to compare.
        auto req = codec::encode_connect_request(TargetAddr::domain("a.b", 80).value());
        (void)co_await write_all(**st, asio::buffer(req));
        co_await test::turn_through_scheduler(30);
        EXPECT_EQ(s->closed_with, 0x107u);
        co_return true;
    });
    EXPECT_TRUE(finished);
    // The close code equals that of a wrong hash; the reason in the log is what separates the two
    // cases.
    EXPECT_EQ(logs.count("QUIC conn error: auth failed: auth requires cmd == 0x05"), 1u);
}

}  // namespace
}  // namespace korvane::proxy
