/*
 * Checks what the Observer collects about connections, traffic, probes and lookups, and the report
 * it logs from that. Most tests use an Observer of their own and push connection records through
 * add and finish, then compare the drained traffic, the counters or the captured log lines
 * exactly. The last two go through the global observer that init_outbounds and init_observer work
 * with, so they clear it again before they end. Draining traffic empties it, which is why a test
 * that calls traffic() twice sees only what finished in between.
 */
#include "proxy/observe/observer.hpp"

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "proxy/outbound/registry.hpp"
#include "utils/runtime.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {
namespace {

using namespace std::chrono_literals;

TargetAddr parse_target(std::string_view text) { return TargetAddr::parse(text).value(); }

// Takes one connection through its whole life. The bytes are added to the record between add and
// finish because finish_connection is the step that moves them into the traffic table; bytes added
// later would not be in it.
RecordPtr finished(Observer& o, std::string_view dst, std::string outbound, uint64_t up, uint64_t down) {
    auto rec = std::make_shared<ConnectionRecord>("in", std::move(outbound), std::nullopt, parse_target(dst), parse_target(dst), false,
                                                  false);
    o.add_connection(rec, CancelSignal());
    rec->upload += up;
    rec->download += down;
    o.finish_connection(rec->id);
    return rec;
}

// The tests do not rely on the order in which traffic() returns its entries, so they are sorted by
// domain, or by address text where the domain is empty.
std::vector<TrafficStat> sorted(std::vector<TrafficStat> v) {
    auto key = [](const TrafficStat& t) { return t.domain.empty() ? t.ip : t.domain; };
    std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return v;
}

TEST(Observer, ReportWithoutTagsShowsOnlyTheFixedLines) {
    korvane::test::LogCapture logs;
    Observer o;
    o.report_statistics(std::nullopt);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"--- Statistics ---", "Others:",
                                                          "  [DNS]: 0.00ns, [Router]: 0.00ns",
                                                          "--------------------------"}));
}

TEST(Observer, ReportLinesForTagsTimesAndMemory) {
    korvane::test::LogCapture logs;
    Observer o;
    o.register_inbound("mixed", "mix");
    o.register_outbound("proxy", "socks5");
    o.register_outbound("proxy", "direct");  // the first registration wins
    // The counters are reached through a handle to the observer's own state, so the additions
    // below show up in the report without being handed back.
    auto in = o.inbound_counters("mixed")->counters;
    in->current_tcp += 2;
    in->current_udp += 1;
    // 1536 bytes are 1.5 times 1024 and print as 1.5 KiB; 3 << 20 on the next line is exactly 3.0
    // MiB.
    in->upload += 1536;
    in->download += 3u << 20;
    // Two equal probes of 1500 µs average to 1500 µs, shown as 1.50ms. A sum that was not divided
    // by the count would show 3.00ms.
    o.record_probe("proxy", 1500, "203.0.113.9", "ZZ", std::nullopt, std::nullopt);
    o.record_probe("proxy", 1500, "203.0.113.9", "ZZ", std::nullopt, std::nullopt);
    o.record_dns("example.com", boost::asio::ip::make_address("127.0.0.1"), 1234567us);
    o.record_route_time(2us);
    // Each report takes its argument as a memory sample. The samples 100, 200 and 600 average to
    // 300 with a peak of 600; had the 0 been counted as well, the average would be 900 / 4 = 225.
    o.report_statistics(100);
    logs.clear();
    o.report_statistics(200);
    o.report_statistics(0);  // a failed reading is no sample
    // Only the lines of the last report are compared, so those of the earlier ones are thrown away
    // here.
    logs.clear();
    o.report_statistics(600);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "--- Statistics ---",
                                   "Inbounds:",
                                   "  [mixed(mix)]: TCP: 2, UDP: 1, Up: 1.5 KiB, Down: 3.0 MiB, Latency: 0.00ns",
                                   "Outbounds:",
                                   "  [proxy(socks5)]: TCP: 0, UDP: 0, Up: 0 B, Down: 0 B, Latency: 1.50ms",
                                   "Others:",
                                   "  [DNS]: 1.23s, [Router]: 2.00µs",
                                   "  [Memory]: Cur: 600 B, Avg: 300 B, Peak: 600 B",
                                   "--------------------------",
                               }));
}

TEST(Observer, TrafficIsKeptPerDestination) {
    Observer o;
    // The three connections to port 443 add up to 10 + 1 + 100 = 111 bytes up and 20 + 2 + 200 =
    // 222 down in one entry. The entry shows the tag of the latest connection that had one, here
    // "b".
    finished(o, "example.com:443", "a", 10, 20);
    finished(o, "example.com:443", "b", 1, 2);
    finished(o, "example.com:443", "", 100, 200);  // an empty tag leaves the entry's alone
    finished(o, "example.com:80", "a", 0, 0);      // no bytes, no trace
    // Two addresses without a name stay apart, each under its own socket text.
    finished(o, "127.0.0.1:80", "a", 5, 0);
    finished(o, "127.0.0.2:80", "a", 0, 7);
    finished(o, "127.0.0.2:80", "a", 1, 0);
    auto t = sorted(o.traffic());
    ASSERT_EQ(t.size(), 3u);
    // last_active depends on the clock, so the expected value borrows it from the result, which
    // takes it out of the comparison.
    EXPECT_EQ(t[0], (TrafficStat{"", "127.0.0.1:80", "a", 5, 0, t[0].last_active}));
    EXPECT_EQ(t[1], (TrafficStat{"", "127.0.0.2:80", "a", 1, 7, t[1].last_active}));
    EXPECT_EQ(t[2], (TrafficStat{"example.com:443", "", "b", 111, 222, t[2].last_active}));
    EXPECT_TRUE(o.traffic().empty());  // drained

    // Once a name resolved to the address, its connections count under the name.
    o.record_dns("two.test", boost::asio::ip::make_address("127.0.0.2"), 1ms);
    // The recorded lookup supplies the name and the connection supplies the port, giving
    // "two.test:8080" next to the socket text. Nothing was recorded for ::1, so that entry stays
    // without a domain.
    finished(o, "127.0.0.2:8080", "a", 3, 4);
    finished(o, "[::1]:53", "a", 1, 1);
    t = sorted(o.traffic());
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], (TrafficStat{"", "[::1]:53", "a", 1, 1, t[0].last_active}));
    EXPECT_EQ(t[1], (TrafficStat{"two.test:8080", "127.0.0.2:8080", "a", 3, 4, t[1].last_active}));
    EXPECT_EQ(o.dns_record("two.test"), "127.0.0.2");
    EXPECT_TRUE(o.connections().empty());
}

TEST(Observer, ClosingFiresHandlesOfRegisteredConnections) {
    korvane::test::LogCapture logs;
    Observer o;
    auto mk = [&](std::string outbound) {
        // Copies of a CancelSignal share their state: the observer gets one and the test keeps the
        // other, through which it sees whether the connection was cancelled.
        CancelSignal handle;
        auto rec = std::make_shared<ConnectionRecord>("in", std::move(outbound), 3, parse_target("a.com:1"), parse_target("a.com:1"),
                                                      false, false);
        o.add_connection(rec, handle);
        return std::pair{rec, handle};
    };
    auto [r1, h1] = mk("a");
    auto [r2, h2] = mk("a");
    auto [r3, h3] = mk("b");
    EXPECT_EQ(r1->id.size(), 36u);
    // Position 14 of the text form, right after the second hyphen, is the version digit of a UUID.
    EXPECT_EQ(r1->id[14], '4');
    EXPECT_NE(r1->id, r2->id);

    // Closing by id logs nothing, whether the id is unknown, live or already closed; the list of
    // messages checked further down has no line for these three calls.
    o.close_connection("no-such-id");
    o.close_connection(r3->id);
    o.close_connection(r3->id);
    EXPECT_TRUE(h3.is_cancelled());
    EXPECT_FALSE(h1.is_cancelled());

    // A tag with no connections still logs its count, which is the "0 connection to delete" line.
    o.close_outbound_connections("nope");
    o.finish_connection(r2->id);  // gone before the group close: skipped without a line
    // r1 and r2 were both opened on "a", but r2 has finished, so the count is 1 and only the id of
    // r1 is logged.
    o.close_outbound_connections("a");
    EXPECT_TRUE(h1.is_cancelled());
    EXPECT_FALSE(h2.is_cancelled());
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"0 connection to delete", "1 connection to delete",
                                                          "Closed connection: " + r1->id}));
    EXPECT_EQ(o.connections().size(), 2u);  // closing leaves the records until they finish

    CancelSignal h4;
    auto r4 = std::make_shared<ConnectionRecord>("in", "c", std::nullopt, parse_target("a.com:1"), parse_target("a.com:1"), false, true);
    // r1 and r3 are still registered here although they were cancelled before, so closing
    // everything also has to cope with handles that have already fired.
    o.add_connection(r4, h4);
    o.close_all_connections();
    EXPECT_TRUE(h4.is_cancelled());
}

// Ids are drawn for many at once per thread: none may repeat across draws or threads.
TEST(Observer, ConnectionIdsAreDistinctVersionFourUuids) {
    auto make_ids = [] {
        std::vector<std::string> ids;
        for (int i = 0; i < 300; ++i)
            ids.push_back(ConnectionRecord("in", "out", std::nullopt, parse_target("a.com:1"), parse_target("a.com:1"), false,
                                           false)
                              .id);
        return ids;
    };
    auto ids = make_ids();
    std::vector<std::string> other;
    // The temporary thread is joined within this statement, so the other list is complete before
    // it is read.
    std::thread([&] { other = make_ids(); }).join();
    ids.insert(ids.end(), other.begin(), other.end());
    for (const auto& id : ids) {
        ASSERT_EQ(id.size(), 36u) << id;
        for (size_t i = 0; i < id.size(); ++i) {
            // The hyphens split the 32 hex digits into groups of 8, 4, 4, 4 and 12.
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], '-') << id;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])))
                    << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        // The digit at position 19 holds the variant: its top two bits are 10, which leaves 8, 9,
        // a and b as possible values.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    }
    // Sorting puts equal ids next to each other, so looking at neighbours is enough to find a
    // repeat anywhere in the 600 ids.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(Observer, ProbesOfUnregisteredTagsAreKeptWithoutCounting) {
    Observer o;
    o.register_outbound("reg", "direct");
    // No outbound called "free" is registered. The probe can still be read back, but it creates no
    // counters, and the registered outbound keeps an average of 0 and no probe.
    o.record_probe("free", 42, "ip", "loc", PathStats{1, 2, 1200, 3.5f}, std::nullopt);
    auto p = o.outbound_probe("free");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->latency, 42u);
    EXPECT_EQ(p->uplink_path_stats->mtu, 1200);
    EXPECT_FALSE(o.outbound_counters("free"));
    EXPECT_EQ(o.outbound_counters("reg")->counters->avg_latency_us(), 0u);
    EXPECT_FALSE(o.outbound_probe("reg"));
}

TEST(Observer, ConcurrentFinishesLoseNoBytes) {
    Observer o;
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // All the threads finish connections to one destination, so they update the same
            // traffic entry: 8 * 500 = 4000 connections of 1 byte up and 2 down, 4000 and 8000 in
            // total.
            for (int i = 0; i < kEach; ++i) finished(o, "example.com:443", "a", 1, 2);
        });
    std::vector<TrafficStat> drained;
    for (auto& th : threads) th.join();
    // The table is drained after the joins, because a drain in the middle would take part of the
    // sums away and split them over two results.
    drained = o.traffic();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].upload, uint64_t{kThreads * kEach});
    EXPECT_EQ(drained[0].download, uint64_t{2 * kThreads * kEach});
}

TEST(Observer, OutboundsRegisterWithTheObserverAsTheyAreBuilt) {
    auto o = std::make_shared<Observer>();
    // init_outbounds is not given an observer and finds it through the global, which therefore has
    // to be set before the build. The test's own pointer keeps the observer readable after the
    // global is cleared.
    set_observer_for_test(o);
    config::Config c;
    c.outbounds.servers["plain"].type = "direct";
    ASSERT_TRUE(init_outbounds(c).ok());
    set_observer_for_test(nullptr);
    auto stats = o->outbound_counters("plain");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->protocol, "direct");
}

TEST(Observer, InitStartsTheReportAtOnceOnlyWithObservationOn) {
    korvane::test::LogCapture logs;
    auto rt = std::move(Runtime::build(1)).value();
    config::Config c;
    // A config without an observe section and one with observation switched off both succeed, and
    // neither installs an observer.
    ASSERT_TRUE(init_observer(c).ok());
    EXPECT_FALSE(get_observer());
    c.observe = config::ObserveConfig{false, 30};
    ASSERT_TRUE(init_observer(c).ok());
    EXPECT_FALSE(get_observer());

    c.observe = config::ObserveConfig{true, 0};  // 0 reports once a second
    size_t tasks_before = tracked_task_count();
    ASSERT_TRUE(init_observer(c).ok());
    auto first = get_observer();
    ASSERT_TRUE(first);
    ASSERT_TRUE(init_observer(c).ok());
    EXPECT_EQ(get_observer(), first);
    EXPECT_EQ(tracked_task_count(), tasks_before + 1);  // the second call started no report
    // The first report comes at once and the second after about a second, so two headers fit well
    // within the 4 s. The wait's own result is not used: the check after it prints the actual
    // count when it fails.
    test::eventually_blocking([&] { return logs.count("--- Statistics ---") >= 2; }, 4s);
    EXPECT_GE(logs.count("--- Statistics ---"), 2u);

    std::promise<void> done;
    // The report task has to end while its runtime still exists. The abort therefore runs on that
    // runtime's loop and is waited for, then the runtime goes, and the global observer is cleared
    // last.
    boost::asio::co_spawn(rt->io(), abort_tracked_tasks(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    rt.reset();
    set_observer_for_test(nullptr);
}

}  // namespace
}  // namespace korvane::proxy
