/*
 * Runs the UDP relay between in-memory sessions, without real sockets. A test pushes datagrams
 * into an inbound MemoryUdpSession, the relay routes them through a Router to one of two test
 * outbounds, and the sessions opened there record what was sent and can push replies.
 * serve_udp_inbound splits one inbound into flows, while relay_udp_session runs a single flow
 * directly. Outcomes are read from the recorded datagrams, the captured log lines and, where a
 * test switches it on, the observer. Callbacks and failure flags on an outbound have to be set
 * before the datagram that opens a session.
 */
#include "proxy/router/udp_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_test_util.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/task_end.hpp"
#include "dns/codec/dns_message.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/router/route_test_util.hpp"

// A namespace of its own: test files share translation units.
namespace korvane::proxy::udp_relay_tests {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using routetest::addr;
using routetest::MemoryUdpSession;
using test::eventually;
using test::FailOnThrow;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const UdpPacket& p) { return {p.payload->begin(), p.payload->end()}; }

// Suspends the calling coroutine on a timer instead of blocking the thread, so a relay spawned on
// the same executor keeps running meanwhile.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// GoogleTest builds a new fixture for each test, so both outbounds start with no recorded
// sessions. Within one test they persist, and a test that loops over cases sees the sessions of
// its earlier cases as well.
class UdpRelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        routetest::register_dns_server(std::make_shared<routetest::FakeNamesServer>(
            "fake", std::map<asio::ip::address, std::string>{{asio::ip::make_address("127.0.0.77"), "example.com"}}));
    }
    // The observer is set globally. If it were left in place, the next test would run observed,
    // and its sessions would close with the byte counts instead of the plain line.
    void TearDown() override { set_observer_for_test(nullptr); }

    // Registers the outbounds first, because the rules in the config find them by tag while the
    // router is created. With the default "{}" there are no rules, and the traffic goes to def_.
    std::shared_ptr<Router> router(std::string_view json5 = "{}") {
        routetest::register_outbound(def_, true);
        routetest::register_outbound(named_);
        auto r = Router::create(config::testing::read_ok<config::RouterConfig>(json5));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
        return std::move(r).value();
    }

    // Switches observation on for the rest of the test. It has to be called before the relay
    // starts for the session to be counted and for its closing line to report bytes and duration.
    ObserverPtr observe() {
        auto o = std::make_shared<Observer>();
        o->register_inbound("in", "socks5");
        o->register_outbound("def", "test");
        set_observer_for_test(o);
        return o;
    }

    // Takes the traffic that no rule claims.
    std::shared_ptr<routetest::TestOutbound> def_ = std::make_shared<routetest::TestOutbound>("def");
    // Reached through rules that say outbound: "named", so a session recorded here proves that the
    // rule matched.
    std::shared_ptr<routetest::TestOutbound> named_ = std::make_shared<routetest::TestOutbound>("named");
    const TargetAddr client_ = addr("127.0.0.1:5000");
};

TEST_F(UdpRelayTest, FlowsAreKeyedBySenderAndDestination) {
    korvane::test::LogCapture logs;
    auto r = router();
    const bool finished = korvane::test::run_async([&](auto) -> awaitable<bool> {
        auto inbound = std::make_shared<MemoryUdpSession>();
        inbound->push(client_, addr("127.0.0.11:53"), bytes("a"));
        inbound->push(client_, addr("127.0.0.12:53"), bytes("b"));
        inbound->push(client_, addr("127.0.0.11:53"), bytes("c"));
        // Ending the inbound does not discard what is queued. The three datagrams are read first,
        // and then the receive error is logged once.
        inbound->end();
        // The flows are not cut off by the inbound's end either. They run into the 100 ms idle
        // limit, and both have logged that by the time run_async returns.
        co_await serve_udp_inbound(inbound, r, "in", 100ms, nullptr);
        co_return true;
    });
    EXPECT_TRUE(finished);
    auto sessions = def_->udp_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // The two flows may open in either order, so the sessions are sorted by destination before
    // they are indexed.
    std::sort(sessions.begin(), sessions.end(),
              [](const auto& a, const auto& b) { return a.first.to_string() < b.first.to_string(); });
    EXPECT_EQ(sessions[0].first.to_string(), "127.0.0.11:53");
    auto first = sessions[0].second->sent();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(text(first[0]), "a");
    EXPECT_EQ(text(first[1]), "c");  // queued while the flow was being routed
    EXPECT_EQ(first[1].src, client_);
    ASSERT_EQ(sessions[1].second->sent().size(), 1u);
    EXPECT_EQ(logs.count("New UDP session: 127.0.0.1:5000 -> "), 2u);
    EXPECT_EQ(logs.count("UDP session quit because [idle timeout]"), 2u);
    EXPECT_EQ(logs.count("UDP session Closed"), 2u);  // observation off: the plain line
    // The count above would also include a line that goes on with ", upload: ...". This check
    // rules that form out.
    EXPECT_EQ(logs.count("UDP session Closed,"), 0u);
    EXPECT_EQ(logs.count("inbound_packet.recv_from error: session ended"), 1u);
    // The lines of a flow carry its inbound, sender and destination. The text compared stops at
    // "d=" because the two flows differ from there on.
    for (const auto& line : logs.lines()) {
        if (line.find("New UDP session") != std::string::npos) {
            EXPECT_NE(line.find("udp{i=in s=127.0.0.1:5000 d="), std::string::npos) << line;
        }
    }
}

// Datagrams to a fake address go to its domain, and the domain's replies come back from the fake
// address; other destinations and senders pass as they are.
TEST_F(UdpRelayTest, AddressesAreRewrittenBothWays) {
    korvane::test::LogCapture logs;
    auto observer = observe();
    auto r = router(R"({rules: [{reverse: "fake", outbound: "named"}]})");
    // The replies are queued as the session opens: r1 from the name the relay sends to, r2 from an
    // unrelated address. Their destination is a dummy, since the relay addresses replies to the
    // client itself. Together they make the 4 B of download in the closing line.
    named_->on_udp_session = [](MemoryUdpSession& s) {
        s.push(addr("example.com:53"), addr("0.0.0.0:0"), bytes("r1"));
        s.push(addr("127.0.0.99:53"), addr("0.0.0.0:0"), bytes("r2"));
    };
    std::shared_ptr<MemoryUdpSession> inbound;
    const bool finished = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
        inbound = std::make_shared<MemoryUdpSession>();
        // Both datagrams belong to the one relay started below, which takes whatever its inbound
        // delivers and does not split by destination. "q1" is rewritten to the domain and "other"
        // keeps its own address. Their 2 + 5 bytes are the 7 B of upload in the closing line.
        inbound->push(client_, addr("127.0.0.77:53"), bytes("q1"));
        inbound->push(client_, addr("127.0.0.80:9"), bytes("other"));
        // Spawned rather than awaited, so that this coroutine can watch the replies arrive and
        // then end the inbound. No first payload is handed over, so "q1" is read from the inbound.
        // The limit of 60 s keeps the idle timer from being what ends the session.
        asio::co_spawn(ex, relay_udp_session(60s, r, inbound, client_, addr("127.0.0.77:53"), "in", std::nullopt, nullptr),
                       FailOnThrow{"relay"});
        // Ending the inbound earlier would race with the replies, as its end stops the whole
        // relay.
        EXPECT_TRUE(co_await eventually([&] { return inbound->sent_count() == 2; }));
        inbound->end();
        co_return true;
    });
    EXPECT_TRUE(finished);
    auto sessions = named_->udp_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].first.to_string(), "example.com:53");
    auto out = sessions[0].second->sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].dst.to_string(), "example.com:53");
    EXPECT_EQ(out[1].dst.to_string(), "127.0.0.80:9");
    auto back = inbound->sent();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].src.to_string(), "127.0.0.77:53");
    EXPECT_EQ(back[1].src.to_string(), "127.0.0.99:53");
    EXPECT_EQ(back[0].dst, client_);
    // The log names the destination after the rewrite, not the fake address the client used.
    EXPECT_EQ(logs.count("New UDP session: 127.0.0.1:5000 -> example.com:53"), 1u);
    EXPECT_EQ(logs.count("UDP session quit because [inbound err: session ended]"), 1u);
    // The duration counts whole seconds of the clock: a session of a few milliseconds that spans a
    // second's turn lasts 1s.
    EXPECT_EQ(logs.count("UDP session Closed, upload: 7 B, download: 4 B, duration: "), 1u);
    // A closed session has to leave the list of live connections.
    EXPECT_TRUE(observer->connections().empty());
}

// The name a query asks for decides the route and names the flow, but the query still goes to the
// server the client chose.
TEST_F(UdpRelayTest, SniffedQueryKeepsItsServer) {
    korvane::test::LogCapture logs;
    auto observer = observe();
    // The target is an IP address, so this rule can match just when the protocol and the name have
    // been read out of the query. Without that the session would open on def_ and named_ would
    // stay empty.
    auto r = router(R"({rules: [{protocol: ["dns"], domain: ["example.com"], outbound: "named"}]})");
    auto query = routetest::dns_query("example.com", dns::kTypeA);
    named_->on_udp_session = [](MemoryUdpSession& s) { s.push(addr("127.0.0.53:53"), addr("0.0.0.0:0"), bytes("answer")); };
    std::shared_ptr<MemoryUdpSession> inbound;
    const bool finished = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
        inbound = std::make_shared<MemoryUdpSession>();
        // The query is handed over as the first payload, so it is there to be inspected before a
        // route is chosen.
        asio::co_spawn(ex,
                       relay_udp_session(60s, r, inbound, client_, addr("127.0.0.53:53"), "in", make_payload(query),
                                         nullptr),
                       FailOnThrow{"relay"});
        EXPECT_TRUE(co_await eventually([&] { return inbound->sent_count() == 1; }));
        inbound->end();
        co_return true;
    });
    EXPECT_TRUE(finished);
    auto sessions = named_->udp_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].first.to_string(), "127.0.0.53:53");
    auto out = sessions[0].second->sent();
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].dst.to_string(), "127.0.0.53:53");
    EXPECT_EQ(out[0].payload->size(), query.size());
    // The reply's source is the server's own address. A name used for routing alone causes no
    // rewriting on the way back.
    EXPECT_EQ(inbound->sent()[0].src.to_string(), "127.0.0.53:53");
    EXPECT_EQ(logs.count("New UDP session: 127.0.0.1:5000 -> 127.0.0.53:53"), 1u);
    auto traffic = observer->traffic();
    ASSERT_EQ(traffic.size(), 1u);
    // Traffic is booked under the name asked for, joined with the port of the server: example.com
    // and 53.
    EXPECT_EQ(traffic[0].domain, "example.com:53");
    EXPECT_EQ(traffic[0].outbound_tag, "named");
}

TEST_F(UdpRelayTest, TrafficFromTheOutboundAloneKeepsTheSessionAlive) {
    // Twelve replies 50 ms apart span more than the idle limit; each waits until the one before
    // has reached the client, so every gap the relay sees is one the test measured. A run in which
    // the machine stalled for most of the limit proves nothing and is tried again.
    constexpr auto kIdle = 400ms;
    // Twelve pauses of 50 ms add up to at least 600 ms, well past the 400 ms limit. A relay that
    // restarted its timer for client datagrams alone would end before the last reply.
    constexpr size_t kPushes = 12;
    for (int attempt = 0; attempt < 3; ++attempt) {
        korvane::test::LogCapture logs;
        auto r = router();
        std::shared_ptr<MemoryUdpSession> inbound;
        auto longest_gap = korvane::test::run_async([&](auto ex) -> awaitable<std::chrono::steady_clock::duration> {
            inbound = std::make_shared<MemoryUdpSession>();
            asio::co_spawn(ex, relay_udp_session(kIdle, r, inbound, client_, addr("127.0.0.11:7"), "in",
                                                 make_payload(bytes("hi")), nullptr),
                           FailOnThrow{"relay"});
            EXPECT_TRUE(co_await eventually([&] { return def_->udp_sessions().size() == 1; }));
            auto out = def_->udp_sessions().back().second;
            std::chrono::steady_clock::duration longest{};
            auto last = std::chrono::steady_clock::now();
            for (size_t i = 0; i < kPushes; ++i) {
                out->push(addr("127.0.0.11:7"), addr("0.0.0.0:0"), bytes("push"));
                // If a reply does not arrive, the loop stops and the count checked after the run
                // comes out short.
                if (!co_await eventually([&] { return inbound->sent_count() == i + 1; })) break;
                auto now = std::chrono::steady_clock::now();
                // The gap runs from one arrival to the next, so it includes the pause of 50 ms as
                // well as the delivery.
                longest = std::max(longest, now - last);
                last = now;
                co_await sleep_for(50ms);
            }
            co_return longest;
        });
        // With pauses of 50 ms, a gap above 200 ms means that the machine stalled. The third
        // attempt is judged in any case, so the test cannot pass without having checked something.
        if (longest_gap > kIdle / 2 && attempt < 2) continue;
        EXPECT_EQ(inbound->sent_count(), kPushes);  // none was lost to an early end
        // Once the pushes stop, the session is expected to end by the same idle limit that the
        // replies had been holding off.
        EXPECT_EQ(logs.count("UDP session quit because [idle timeout]"), 1u);
        return;
    }
}

// Ends one session in four ways and expects one reason line for each. The three cases that are not
// about idling use a limit of 60 s, so the timer cannot get in first.
TEST_F(UdpRelayTest, EndReasons) {
    struct Case {
        const char* name;
        std::chrono::milliseconds idle;
        const char* reason;
    };
    const Case cases[] = {
        {"idle", 0ms, "UDP session quit because [idle timeout]"},
        {"api", 60000ms, "UDP session quit because [outbound actively closed]"},
        {"reset", 60000ms, "UDP session quit because [reset notified]"},
        {"send", 60000ms, "UDP session quit because [outbound err: send refused]"},
    };
    for (const auto& c : cases) {
        korvane::test::LogCapture logs;
        auto observer = observe();
        auto r = router();
        auto reset = std::make_shared<Notifier>();
        const bool finished = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
            auto inbound = std::make_shared<MemoryUdpSession>();
            asio::co_spawn(ex, relay_udp_session(c.idle, r, inbound, client_, addr("127.0.0.11:7"), "in",
                                                 make_payload(bytes("hi")), reset),
                           FailOnThrow{"relay"});
            co_await eventually([&] { return !def_->udp_sessions().empty() && def_->udp_sessions().back().second->sent_count() == 1; });
            std::string name = c.name;
            // Closing by connection id through the observer is logged as the outbound having
            // closed, although the test does nothing to the outbound session.
            if (name == "api" && !observer->connections().empty()) observer->close_connection(observer->connections()[0]->id);
            if (name == "reset") {
                // A notification reaches only a relay that already waits for one: notify until it has ended.
                co_await eventually([&] {
                    reset->notify_waiters();
                    return logs.count("UDP session quit because") > 0;
                });
            }
            // Sends are set to fail before the datagram is pushed, so "more" is the one that is
            // refused.
            if (name == "send") {
                def_->udp_sessions().back().second->fail_sends = true;
                inbound->push(client_, addr("127.0.0.11:7"), bytes("more"));
            }
            co_return true;
        });
        EXPECT_TRUE(finished);
        EXPECT_EQ(logs.count(c.reason), 1u) << c.name;
        EXPECT_EQ(logs.count("UDP session quit because"), 1u) << c.name;  // the other direction ends silently
        // The 2 B are the first payload "hi", which is forwarded even with an idle limit of zero.
        // In the "send" case "more" adds nothing, because its send failed.
        EXPECT_EQ(logs.count("UDP session Closed, upload: 2 B, download: 0 B"), 1u) << c.name;
        EXPECT_TRUE(observer->connections().empty()) << c.name;
        // The count of current sessions has to drop back to zero whichever way the session ended,
        // or it would grow with each one.
        EXPECT_EQ(observer->inbound_counters("in")->counters->current_udp, 0u) << c.name;
    }
}

TEST_F(UdpRelayTest, FailedOpenIsLoggedAndTheNextDatagramTriesAgain) {
    korvane::test::LogCapture logs;
    // The flag stays set, so the second datagram fails as well. That gives two attempts and two
    // identical error lines.
    def_->fail_udp = true;
    auto r = router();
    const bool finished = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
        auto inbound = std::make_shared<MemoryUdpSession>();
        inbound->push(client_, addr("127.0.0.11:53"), bytes("a"));
        asio::co_spawn(ex, serve_udp_inbound(inbound, r, "in", 100ms, nullptr), FailOnThrow{"UDP inbound"});
        // The failed flow's end is logged as its entry goes: the next datagram finds none.
        co_await eventually([&] { return logs.count("Session 127.0.0.1:5000 handler error") == 1; });
        inbound->push(client_, addr("127.0.0.11:53"), bytes("b"));
        // Waits for the second attempt before the inbound ends, so the retry is seen to come from
        // the datagram.
        co_await eventually([&] { return def_->udp_attempts == 2; });
        inbound->end();
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(def_->udp_attempts, 2);
    EXPECT_EQ(logs.count("Session 127.0.0.1:5000 handler error: Failed to connect UDP outbound def: udp refused"), 2u);
}

// A flow that does not drain loses its own datagrams, not the other flows'.
TEST_F(UdpRelayTest, AFullFlowDropsItsDatagramsWithoutStallingOthers) {
    auto r = router();
    // A session takes one datagram and hangs on the next send. This holds for both flows, but the
    // second one gets a single datagram and so gets it through.
    def_->on_udp_session = [](MemoryUdpSession& s) { s.block_after = 1; };
    const bool finished = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
        auto inbound = std::make_shared<MemoryUdpSession>();
        asio::co_spawn(ex, serve_udp_inbound(inbound, r, "in", 200ms, nullptr), FailOnThrow{"UDP inbound"});
        inbound->push(client_, addr("127.0.0.11:53"), bytes("first"));
        // The first flow is open before the second destination appears, so the sessions can be
        // indexed in order of opening without sorting.
        co_await eventually([&] { return def_->udp_sessions().size() == 1; });
        // More than the flow's queue holds in bytes.
        for (int i = 0; i < 100; ++i) inbound->push(client_, addr("127.0.0.11:53"), std::vector<uint8_t>(60000, 's'));
        // Queued behind the 100 large datagrams, 6,000,000 bytes in all. It is reached once the
        // reader has got past them, which a reader waiting for room in the first flow would not
        // do.
        inbound->push(client_, addr("127.0.0.12:53"), bytes("other"));
        EXPECT_TRUE(co_await eventually([&] { return def_->udp_sessions().size() == 2; }));
        inbound->end();
        co_return true;
    });
    EXPECT_TRUE(finished);
    auto sessions = def_->udp_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].first.to_string(), "127.0.0.12:53");
    EXPECT_EQ(sessions[1].second->sent_count(), 1u);
}

// A flow's queue is bounded by bytes: many small datagrams wait in it, and what a full queue
// refuses is counted, in a line when it starts and in all when the flow ends.
TEST_F(UdpRelayTest, AFlowQueuesByBytesAndCountsWhatItDrops) {
    struct Case {
        // Payload bytes of each datagram in the burst.
        size_t size;
        int pushed;
        // Whether the burst is larger than the queue, and so whether the two drop lines are
        // expected.
        bool fills;
    };
    constexpr size_t kBig = 60000;
    // How many large datagrams the queue holds. Each one costs its payload plus a fixed charge,
    // and the division rounds down because a datagram is queued whole or refused.
    const int fit = static_cast<int>(ChannelUdpSession::kDefaultByteCapacity / (kBig + ChannelUdpSession::kDatagramCharge));
    // The rows depend on the queue's capacity. The 1000 small and 2000 empty datagrams have to
    // stay below it with their charges included, and the 80 large ones have to exceed `fit`, so a
    // change to the capacity or the charge may call for new numbers.
    const Case cases[] = {
        {100, 1000, false},  // a burst of small datagrams fits whole
        {0, 2000, false},    // so do empty ones, by their charge
        {kBig, 80, true},    // large ones fill it by their bytes
    };
    auto r = router();
    // "first" goes out and "second" is taken from the queue and hangs. The burst therefore meets
    // an empty queue that nothing drains, which makes the number of refused datagrams exact.
    def_->on_udp_session = [](MemoryUdpSession& s) { s.block_after = 1; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        korvane::test::LogCapture logs;
        // The outbound keeps the sessions of earlier cases, so each case counts from here.
        const size_t before = def_->udp_sessions().size();
        const bool finished = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
            auto inbound = std::make_shared<MemoryUdpSession>();
            asio::co_spawn(ex, serve_udp_inbound(inbound, r, "in", 300ms, nullptr), FailOnThrow{"UDP inbound"});
            inbound->push(client_, addr("127.0.0.11:53"), bytes("first"));
            inbound->push(client_, addr("127.0.0.11:53"), bytes("second"));
            // The second one's send hangs: from here on the flow's queue only fills.
            co_await eventually([&] {
                auto s = def_->udp_sessions();
                // The size is compared first, so that back() is this case's session and not the
                // last one of the case before. Two send attempts mean that "second" has left the
                // queue.
                return s.size() == before + 1 && s.back().second->send_attempts == 2;
            });
            for (int i = 0; i < c.pushed; ++i)
                inbound->push(client_, addr("127.0.0.11:53"), std::vector<uint8_t>(c.size, 'x'));
            // The flow idles out; a datagram after its end opens a new one, which comes only
            // once the first flow has logged what it dropped and left the map.
            co_await eventually([&] { return logs.count("UDP session Closed") == 1; }, 5s);
            inbound->push(client_, addr("127.0.0.11:53"), bytes("again"));
            // The new flow has to be open before the inbound ends, as it shows that the old one
            // was removed.
            co_await eventually([&] { return def_->udp_sessions().size() == before + 2; });
            inbound->end();
            co_return true;
        });
        EXPECT_TRUE(finished);
        // One line however many datagrams are refused, since the queue does not drain in between.
        EXPECT_EQ(logs.count("UDP session queue full, dropping datagrams until it drains"), c.fills ? 1u : 0u);
        // Of the 80 large datagrams, `fit` are queued and the remaining 80 - fit are dropped. For
        // the rows that do not fill the queue the number has no meaning, and no such line may
        // appear.
        const std::string total = fmt::format("UDP session dropped {} datagrams at its full queue", c.pushed - fit);
        EXPECT_EQ(logs.count(total), c.fills ? 1u : 0u);
        // Leaves the number out, so that a drop line with a different total, or one from the flow
        // opened by "again", would be noticed too.
        EXPECT_EQ(logs.count("datagrams at its full queue"), c.fills ? 1u : 0u);
    }
}

}  // namespace
}  // namespace korvane::proxy::udp_relay_tests
