/*
 * Tests the wrappers that count traffic on TCP streams and UDP sessions. Each case wraps in-memory
 * endpoints, moves a known number of bytes through them, then compares the inbound counters, the
 * outbound counters and the connection record in one shared observer. Dropping the wrappers ends
 * the connection, which lowers the current counts and moves its bytes to the traffic table. TCP
 * tracking takes no observer argument and relies on the one installed by the fixture, while UDP
 * tracking is handed it directly.
 */
#include "proxy/router/counting.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/outbound/selector.hpp"
#include "proxy/router/route_test_util.hpp"

// A namespace of its own: test files share translation units.
namespace korvane::proxy::counting_tests {
namespace {

namespace asio = boost::asio;
using korvane::test::MemoryStream;
using korvane::test::run_async;

class CountingTest : public ::testing::Test {
protected:
    // A new observer for each test means counts start at zero, so the tests can compare absolute
    // values. The tags "in" and "out" are registered here because the in() and out() helpers
    // dereference what the observer returns for them.
    void SetUp() override {
        observer_ = std::make_shared<Observer>();
        observer_->register_inbound("in", "mix");
        observer_->register_outbound("out", "test");
        set_observer_for_test(observer_);
    }
    // The installed observer outlives a single test unless cleared, and later tests in the same
    // process would then count into it.
    void TearDown() override { set_observer_for_test(nullptr); }

    const TrafficCounters& in() const { return *observer_->inbound_counters("in")->counters; }
    const TrafficCounters& out() const { return *observer_->outbound_counters("out")->counters; }

    ObserverPtr observer_;
    routetest::TestOutbound outbound_{"out"};
};

// Does a single read of at most n bytes and returns what arrived, so asking for 1000 from a
// 100-byte stream gives 100. The buffer sits outside the coroutine, which run_async finishes
// before the function returns.
size_t read_counted(AsyncStream& s, size_t n) {
    std::vector<uint8_t> buf(n);
    return run_async([&](auto) -> asio::awaitable<size_t> {
        auto r = co_await s.read_some(asio::buffer(buf));
        co_return r.value();
    });
}

// Returns the size the stream accepted in one write, not n itself, so callers compare it with the
// amount they asked for.
size_t write_n(AsyncStream& s, size_t n) {
    std::vector<uint8_t> buf(n, 'x');
    return run_async([&](auto) -> asio::awaitable<size_t> {
        auto r = co_await s.write_some(asio::buffer(buf));
        co_return r.value();
    });
}

TEST_F(CountingTest, WithoutObserverStreamsPassUnchanged) {
    set_observer_for_test(nullptr);
    auto client = std::make_unique<MemoryStream>(std::vector<uint8_t>{});
    auto server = std::make_unique<MemoryStream>(std::vector<uint8_t>{});
    // Raw pointers are taken before the moves empty the unique_ptrs. Finding the same addresses
    // afterwards proves that no wrapper was put around either stream.
    AsyncStream* c = client.get();
    AsyncStream* s = server.get();
    auto t = track_tcp_connection(std::move(client), std::move(server), "in", outbound_, 0, routetest::addr("a.com:1"),
                                  routetest::addr("a.com:1"), false);
    EXPECT_EQ(t.client.get(), c);
    EXPECT_EQ(t.outbound.get(), s);
    EXPECT_FALSE(t.close_handle);
}

// Reads and writes on the two wrappers see the same bytes twice: 100 uploaded bytes are read from
// the client and then written to the outbound. The totals must still be 100 and 300, not 200 and
// 600, for the inbound, the outbound and the record alike.
TEST_F(CountingTest, BothSidesCountEachDirectionOnce) {
    auto t = track_tcp_connection(std::make_unique<MemoryStream>(std::vector<uint8_t>(100, 'c')),
                                  std::make_unique<MemoryStream>(std::vector<uint8_t>(300, 's')), "in", outbound_, 4,
                                  routetest::addr("example.com:443"), routetest::addr("127.0.0.9:443"), true);
    ASSERT_TRUE(t.close_handle);
    auto conns = observer_->connections();
    ASSERT_EQ(conns.size(), 1u);
    RecordPtr rec = conns[0];
    EXPECT_EQ(rec->outbound_tag, "out");
    EXPECT_EQ(rec->matched_rule_index, 4u);
    EXPECT_EQ(rec->dst.to_string(), "example.com:443");
    EXPECT_EQ(rec->ip.to_string(), "127.0.0.9:443");
    EXPECT_TRUE(rec->is_fakeip);
    EXPECT_FALSE(rec->is_udp);
    EXPECT_EQ(in().current_tcp, 1u);
    EXPECT_EQ(out().current_tcp, 1u);

    EXPECT_EQ(read_counted(*t.client, 1000), 100u);   // client -> relay: upload
    EXPECT_EQ(write_n(*t.outbound, 100), 100u);  // relay -> target: upload
    EXPECT_EQ(read_counted(*t.outbound, 1000), 300u);  // target -> relay: download
    EXPECT_EQ(write_n(*t.client, 300), 300u);    // relay -> client: download
    EXPECT_EQ(read_counted(*t.client, 10), 0u);        // end of stream counts nothing
    EXPECT_EQ(write_n(*t.outbound, 0), 0u);
    EXPECT_EQ(in().upload, 100u);
    EXPECT_EQ(in().download, 300u);
    EXPECT_EQ(out().upload, 100u);
    EXPECT_EQ(out().download, 300u);
    EXPECT_EQ(rec->upload, 100u);
    EXPECT_EQ(rec->download, 300u);

    // Assigning an empty value destroys both wrappers and the close handle. Current counts fall to
    // 0 while the totals stay at 1, and the connection leaves the live list with its 100 and 300
    // bytes kept in the traffic table.
    t = TrackedStreams{};
    EXPECT_EQ(in().current_tcp, 0u);
    EXPECT_EQ(out().current_tcp, 0u);
    EXPECT_EQ(in().total_tcp, 1u);
    EXPECT_EQ(out().total_tcp, 1u);
    EXPECT_TRUE(observer_->connections().empty());
    auto traffic = observer_->traffic();
    ASSERT_EQ(traffic.size(), 1u);
    EXPECT_EQ(traffic[0].upload, 100u);
    EXPECT_EQ(traffic[0].download, 300u);
}

// The record stays registered until the last wrapper goes, so late bytes reach the traffic table.
TEST_F(CountingTest, BytesAfterTheFirstWrapperEndsAreKept) {
    auto t = track_tcp_connection(std::make_unique<MemoryStream>(std::vector<uint8_t>{}),
                                  std::make_unique<MemoryStream>(std::vector<uint8_t>(50, 's')), "in", outbound_,
                                  std::nullopt, routetest::addr("example.com:80"), routetest::addr("example.com:80"), false);
    // Only the client side goes, so the outbound wrapper alone must keep the record listed. The 50
    // bytes read next would be missing from the table if the record had closed here.
    t.client.reset();
    EXPECT_EQ(observer_->connections().size(), 1u);
    EXPECT_EQ(read_counted(*t.outbound, 100), 50u);
    t.outbound.reset();
    auto traffic = observer_->traffic();
    ASSERT_EQ(traffic.size(), 1u);
    EXPECT_EQ(traffic[0].download, 50u);
}

// Neither "ghost" nor "unregistered" is known to the observer. The read still delivers its 5 bytes
// and the connection is still listed, but nothing leaks into the counters of "in".
TEST_F(CountingTest, UnregisteredTagsCountPrivately) {
    routetest::TestOutbound other("unregistered");
    auto t = track_tcp_connection(std::make_unique<MemoryStream>(std::vector<uint8_t>(5, 'c')),
                                  std::make_unique<MemoryStream>(std::vector<uint8_t>{}), "ghost", other, std::nullopt,
                                  routetest::addr("a.com:1"), routetest::addr("a.com:1"), false);
    EXPECT_EQ(read_counted(*t.client, 10), 5u);
    EXPECT_EQ(in().upload, 0u);
    EXPECT_EQ(observer_->connections().size(), 1u);
}

// Only the innermost selected member and the outermost group count; groups in between do not.
TEST_F(CountingTest, NestedGroupsCountOnTheInnermostMemberAndTheOuterGroup) {
    OutboundRegistry registry;
    for (const char* tag : {"m1", "m2"}) {
        registry.insert(tag, std::make_shared<routetest::TestOutbound>(tag));
        observer_->register_outbound(tag, "test");
    }
    // Each group is added to the registry as it is built, so "inner" must be created before
    // "outer", which names it as a member.
    auto group = [&](const char* tag, std::vector<std::string> members, const char* selected) {
        config::OutboundConfig cfg;
        cfg.type = "selector";
        cfg.outbounds = std::move(members);
        cfg.default_outbound = selected;
        auto g = SelectorOutbound::create(tag, cfg, registry).value();
        registry.insert(tag, g);
        observer_->register_outbound(tag, "selector");
        return g;
    };
    group("inner", {"m1", "m2"}, "m2");
    auto outer = group("outer", {"m1", "inner"}, "inner");
    // The selection is followed through every level: outer picks inner, inner picks m2, so the
    // answer is "m2" and not "inner".
    EXPECT_EQ(selected_member_tag(*outer), "m2");

    auto t = track_tcp_connection(std::make_unique<MemoryStream>(std::vector<uint8_t>{}),
                                  std::make_unique<MemoryStream>(std::vector<uint8_t>(10, 's')), "in", *outer,
                                  std::nullopt, routetest::addr("a.com:1"), routetest::addr("a.com:1"), false);
    EXPECT_EQ(read_counted(*t.outbound, 100), 10u);
    auto counters = [&](const char* tag) { return observer_->outbound_counters(tag)->counters; };
    // One read of 10 bytes gives m2 and outer 10 each, and inner 0.
    EXPECT_EQ(counters("m2")->download, 10u);
    EXPECT_EQ(counters("outer")->download, 10u);
    EXPECT_EQ(counters("inner")->download, 0u);
    EXPECT_EQ(counters("outer")->current_tcp, 1u);
    EXPECT_EQ(counters("inner")->current_tcp, 0u);
    // The record names the group the route chose, not the member that carried the traffic.
    EXPECT_EQ(observer_->connections()[0]->outbound_tag, "outer");
    t = TrackedStreams{};
    EXPECT_EQ(counters("outer")->current_tcp, 0u);
    EXPECT_EQ(counters("m2")->total_tcp, 1u);

    // The same split must hold for UDP sessions, including the release of the outer group when the
    // session goes.
    auto udp = track_udp_session(observer_, std::make_shared<routetest::MemoryUdpSession>(), "in", *outer, std::nullopt,
                                 routetest::addr("a.com:1"), routetest::addr("a.com:1"), false, CancelSignal());
    EXPECT_EQ(counters("outer")->current_udp, 1u);
    EXPECT_EQ(counters("m2")->current_udp, 1u);
    EXPECT_EQ(counters("inner")->current_udp, 0u);
    udp.reset();
    EXPECT_EQ(counters("outer")->current_udp, 0u);
}

TEST_F(CountingTest, UdpSessionCountsEveryDatagramOnceEverywhere) {
    // The checks inside use EXPECT because a failed ASSERT does a plain return, which a coroutine
    // does not allow. The returned flag shows that the body ran to its end.
    const bool finished = run_async([&](auto) -> asio::awaitable<bool> {
        auto inner = std::make_shared<routetest::MemoryUdpSession>();
        CancelSignal close = inner->close_signal();
        auto s = track_udp_session(observer_, inner, "in", outbound_, 1, routetest::addr("example.com:53"), routetest::addr("127.0.0.53:53"),
                                   false, close);
        EXPECT_EQ(in().current_udp, 1u);
        EXPECT_EQ(out().total_udp, 1u);
        EXPECT_EQ(observer_->connections().size(), 1u);
        EXPECT_TRUE(observer_->connections()[0]->is_udp);
        EXPECT_TRUE(s->close_signal().same_as(close));

        // Queued before the receive, so recv_batch has a datagram waiting. The sizes differ, 1536
        // down and 512 up, so swapped directions would show.
        inner->push(routetest::addr("127.0.0.53:53"), routetest::addr("0.0.0.0:0"), std::vector<uint8_t>(1536, 'r'));
        auto query = [] { return make_payload(std::vector<uint8_t>(512, 'q')); };
        auto sent = co_await s->send_to(query(), routetest::addr("127.0.0.1:5000"), routetest::addr("127.0.0.53:53"));
        EXPECT_TRUE(sent.ok());
        auto got = co_await s->recv_batch();
        EXPECT_TRUE(got.ok());
        // A refused send must not count: upload stays at 512 after two attempts, not 1024.
        inner->fail_sends = true;
        auto refused = co_await s->send_to(query(), routetest::addr("127.0.0.1:5000"), routetest::addr("127.0.0.53:53"));
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(in().upload, 512u);
        EXPECT_EQ(in().download, 1536u);
        EXPECT_EQ(out().upload, 512u);
        EXPECT_EQ(out().download, 1536u);
        auto stats = s->traffic_stats();
        EXPECT_TRUE(stats && stats->upload == 512u && stats->download == 1536u);

        // The test still holds the inner session here, so it is the end of the wrapper that must
        // release the counts and the record.
        s.reset();
        EXPECT_EQ(in().current_udp, 0u);
        EXPECT_EQ(out().current_udp, 0u);
        EXPECT_TRUE(observer_->connections().empty());
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// With no outbound counters to add to, the 7 bytes must still reach the inbound and the session's
// own statistics.
TEST_F(CountingTest, UdpSessionOfAnUnregisteredMemberStillCountsTheInbound) {
    routetest::TestOutbound other("unregistered");
    const bool finished = run_async([&](auto) -> asio::awaitable<bool> {
        auto inner = std::make_shared<routetest::MemoryUdpSession>();
        auto s = track_udp_session(observer_, inner, "in", other, std::nullopt, routetest::addr("a.com:53"), routetest::addr("a.com:53"),
                                   false, inner->close_signal());
        auto sent = co_await s->send_to(make_payload(std::vector<uint8_t>(7, 'q')), routetest::addr("127.0.0.1:1"), routetest::addr("a.com:53"));
        EXPECT_TRUE(sent.ok());
        EXPECT_EQ(in().upload, 7u);
        EXPECT_EQ(s->traffic_stats()->upload, 7u);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace korvane::proxy::counting_tests
