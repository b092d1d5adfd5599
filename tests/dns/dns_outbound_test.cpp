#include "dns/dns_outbound.hpp"

#include <set>

#include <gtest/gtest.h>

#include "dns/registry.hpp"
#include "dns/dns_test_util.hpp"
#include "proxy/router/udp_relay.hpp"
#include "proxy/router/route_test_util.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace korvane::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using korvane::test::run_async;
using proxy::TargetAddr;
using test::query_bytes;

const TargetAddr kClient = TargetAddr::socket(ip::make_address("127.0.0.1"), 40000);
const TargetAddr kResolver = TargetAddr::socket(ip::make_address("10.0.0.53"), 53);

class DnsOutboundTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_dns_servers();
        test::configure_memory_caches({"fake"});
        config::Config cfg;
        config::DnsServerConfig fake;
        fake.type = "fakeip";
        fake.cache = "fake";
        cfg.dns.servers.emplace("fake", fake);
        ASSERT_TRUE(init_dns(cfg).ok());
        config::OutboundConfig ob;
        ob.type = "dns";
        ob.dns = "fake";
        outbound_ = proxy::DnsOutbound::create("dns-out", ob, proxy::OutboundRegistry::global()).value();
    }
    void TearDown() override { clear_dns_servers(); }

    proxy::OutboundPtr outbound_;
};

struct Received {
    std::vector<Result<size_t>> sent;
    std::vector<Result<proxy::UdpPacket>> packets;
    std::vector<bool> closed_after;  // the close signal after each receive
    std::optional<Result<proxy::UdpPacket>> after;  // one more receive once every query is answered
    bool closed = false;                             // the close signal after that
};

// Opens one session, sends every query on it, then receives as many times as queries went out,
// all on one io_context: the session's channel lives on the executor that opened it.
Received exchange_all(proxy::OutboundPtr outbound, std::vector<std::vector<uint8_t>> queries) {
    return run_async([&](auto) -> awaitable<Received> {
        Received out;
        auto opened = co_await outbound->connect_udp(kResolver);
        auto session = std::move(opened).value();
        size_t ok = 0;
        for (auto& q : queries) {
            out.sent.push_back(co_await session->send_to(proxy::make_payload(q), kClient, kResolver));
            if (out.sent.back().ok()) ++ok;
        }
        for (size_t i = 0; i < ok; ++i) {
            out.packets.push_back(co_await session->recv_from());
            out.closed_after.push_back(session->close_signal().is_cancelled());
        }
        if (ok > 0) out.after.emplace(co_await session->recv_from());
        out.closed = session->close_signal().is_cancelled();
        co_return out;
    });
}

TEST_F(DnsOutboundTest, AnswersEveryQuerySentTogetherThenCloses) {
    auto got = exchange_all(outbound_, {query_bytes("www.example.test", {kTypeA}, 1),
                                        query_bytes("www.example.test", {kTypeAAAA}, 2)});
    ASSERT_EQ(got.packets.size(), 2u);
    std::set<uint16_t> ids;
    for (auto& p : got.packets) {
        ASSERT_TRUE(p.ok()) << p.error().one_line();
        // The answer comes from where the query went, to where it came from.
        EXPECT_EQ(p->src, kResolver);
        EXPECT_EQ(p->dst, kClient);
        auto m = parse_message(*p->payload).value();
        ids.insert(m.id);
        ASSERT_EQ(m.answers.size(), 1u);
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{1, 2}));
    // The relay stops receiving once the signal fires: it must wait for every answer, and a
    // little longer for a query that follows them.
    EXPECT_EQ(got.closed_after, (std::vector<bool>{false, false}));
    ASSERT_TRUE(got.after && !got.after->ok());
    EXPECT_EQ(got.after->error().one_line(), "received closer signal");
    EXPECT_TRUE(got.closed);
}

// A stub resolver's AAAA may reach the flow just after the answer to its A left (or only once
// that answer has arrived): the flow lingers for it instead of closing at the first answer.
TEST_F(DnsOutboundTest, AQueryThatFollowsTheAnswersIsAnsweredToo) {
    auto got = run_async([&](auto) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto opened = co_await outbound_->connect_udp(kResolver);
        auto session = std::move(opened).value();
        for (uint16_t id : {uint16_t{7}, uint16_t{8}}) {
            auto q = query_bytes("late.example.test", {id == 7 ? kTypeA : kTypeAAAA}, id);
            auto sent = co_await session->send_to(proxy::make_payload(q), kClient, kResolver);
            EXPECT_TRUE(sent.ok());
            auto r = co_await session->recv_from();
            seen.push_back(r.ok() ? std::to_string(parse_message(*r->payload).value().id) : r.error().one_line());
            seen.push_back(session->close_signal().is_cancelled() ? "closed" : "open");
        }
        auto last = co_await session->recv_from();
        seen.push_back(last.ok() ? "a reply" : last.error().one_line());
        seen.push_back(session->close_signal().is_cancelled() ? "closed" : "open");
        co_return seen;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"7", "open", "8", "open", "received closer signal", "closed"}));
}

// A stub resolver sends A and AAAA back to back, a busy one many more: the queries after the
// first wait in the flow's channel while the flow is routed, and each must be answered before
// the flow ends itself.
TEST_F(DnsOutboundTest, EveryQueryQueuedOnAFlowIsAnsweredBeforeItCloses) {
    using namespace std::chrono_literals;
    auto router = std::make_shared<proxy::Router>(std::vector<proxy::Rule>{}, config::RouterMode::Rule, outbound_);
    for (size_t queries : {2u, 10u}) {
        SCOPED_TRACE(::testing::Message() << queries << " queries");
        korvane::test::LogCapture logs;
        auto client_side = std::make_shared<proxy::routetest::MemoryUdpSession>();
        std::vector<proxy::Payload> sent;
        for (size_t i = 0; i < queries; ++i)
            sent.push_back(proxy::make_payload(query_bytes("q" + std::to_string(i) + ".example.test",
                                                           {i % 2 ? kTypeAAAA : kTypeA}, static_cast<uint16_t>(100 + i))));
        auto ended = run_async([&](auto ex) -> awaitable<Result<void>> {
            auto flow = proxy::ChannelUdpSession::create(ex, kClient, kResolver, client_side);
            for (size_t i = 1; i < queries; ++i) EXPECT_TRUE(flow.sender.try_send(sent[i]));
            // The idle timeout only bounds a flow that fails to end itself.
            auto r = co_await proxy::relay_udp_session(5s, router, flow.session, kClient, kResolver, "in", sent[0], nullptr);
            co_return r;
        });
        ASSERT_TRUE(ended.ok()) << ended.error().one_line();
        EXPECT_EQ(logs.count("UDP session quit because [idle timeout]"), 0u);
        std::set<uint16_t> ids;
        for (const auto& p : client_side->sent()) {
            EXPECT_EQ(p.dst, kClient);
            EXPECT_EQ(p.src, kResolver);
            ids.insert(parse_message(*p.payload).value().id);
        }
        EXPECT_EQ(ids.size(), queries);
        EXPECT_EQ(client_side->sent().size(), queries);
    }
}

TEST_F(DnsOutboundTest, AFailedQueryLogsAndClosesWithoutAReply) {
    test::LogCapture logs;
    auto got = exchange_all(outbound_, {query_bytes("example.test", {kTypeMX})});
    ASSERT_EQ(got.packets.size(), 1u);
    ASSERT_FALSE(got.packets[0].ok());
    EXPECT_EQ(got.packets[0].error().one_line(), "received closer signal");
    EXPECT_EQ(logs.count("failed to send dns query: DNS server 'fake': FakeIP DNS only supports A and AAAA queries, "
                         "got TYPE(MX)"),
              1u);
}

TEST_F(DnsOutboundTest, UnknownServerAndTcpAreRefused) {
    config::OutboundConfig ob;
    ob.type = "dns";
    ob.dns = "nowhere";
    auto lost = proxy::DnsOutbound::create("lost", ob, proxy::OutboundRegistry::global()).value();
    auto got = exchange_all(lost, {query_bytes("a.test", {kTypeA})});
    ASSERT_FALSE(got.sent.at(0).ok());
    EXPECT_EQ(got.sent[0].error().one_line(), "can not find dns: nowhere");
    EXPECT_FALSE(got.closed);

    auto tcp = run_async([&](auto) { return outbound_->connect(kResolver); });
    ASSERT_FALSE(tcp.ok());
    EXPECT_EQ(tcp.error().one_line(), "DNS Outbound does not support TCP yet");
    EXPECT_EQ(outbound_->protocol(), "dns");
    EXPECT_EQ(outbound_->dns(), std::optional<std::string>("fake"));
    EXPECT_EQ(outbound_->connect_timeout(), std::chrono::seconds(30));

    ob.dns.reset();
    auto none = proxy::DnsOutbound::create("bare", ob, proxy::OutboundRegistry::global());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().one_line(), "dns outbound 'bare' requires dns");
}

TEST_F(DnsOutboundTest, RejectsIpv6WithAnEmptyReplyWhenAsked) {
    clear_dns_servers();
    config::Config cfg;
    config::DnsServerConfig fake;
    fake.type = "FAKEIP";
    fake.cache = "fake";
    fake.reject_ipv6 = true;
    cfg.dns.servers.emplace("fake", fake);
    ASSERT_TRUE(init_dns(cfg).ok());
    auto got = exchange_all(outbound_, {query_bytes("example.test", {kTypeA, kTypeAAAA}, 5)});
    ASSERT_TRUE(got.packets.at(0).ok());
    auto m = parse_message(*got.packets[0]->payload).value();
    EXPECT_EQ(m.id, 5);
    EXPECT_EQ(m.flags, kFlagResponse);
    EXPECT_EQ(m.questions.size(), 2u);
    EXPECT_TRUE(m.answers.empty());
}

}  // namespace
}  // namespace korvane::dns
