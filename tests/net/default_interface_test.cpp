/*
 * Checks how a default network interface is chosen and tracked, how route and resolver text is
 * parsed, and how the open-file limit is raised. The interface tests use made-up records:
 * FakeSystem hands its list to the tracker at each enumeration, so a test edits the list, asks for
 * an update and then looks at the chosen record, the announcements or the number of enumerations.
 * The parsers get literal text, while the last test works on the real limit of the process.
 */
#include "net/default_interface.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"
#include "support/open_file_limit.hpp"
#include "support/task_end.hpp"
#include "platform/net.hpp"

namespace korvane::net {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

NetInterface iface(uint32_t index, std::string name, bool up = true, bool gw = true, bool addr = true) {
    NetInterface i;
    i.index = index;
    i.name = std::move(name);
    i.up = up;
    if (addr) i.ipv4.push_back({ip::make_address_v4("10.0.0." + std::to_string(index)), 24});
    if (gw) i.gateway = Gateway{{ip::make_address_v4("10.0.0.254")}, {}};
    return i;
}

// Makes new records on every call, so equal pointers in the tracker test mean the old record was
// kept, not an equal one built again.
std::vector<NetInterfacePtr> list(std::vector<NetInterface> v) {
    std::vector<NetInterfacePtr> out;
    for (auto& i : v) out.push_back(std::make_shared<const NetInterface>(std::move(i)));
    return out;
}

TEST(SelectDefault, FirstUsableNonTunnelInterfaceWins) {
    NetInterface lo = iface(1, "lo");
    lo.loopback = true;
    // Drops the IPv4 address and then adds an IPv6 one, to show that either family makes an
    // interface usable.
    NetInterface v6only = iface(9, "eth9", true, true, false);
    v6only.ipv6.push_back({ip::make_address_v6("fd00::9"), 64});
    // Where one interface is rejected, it stands before a usable eth1, so taking simply the first
    // would give the wrong index.
    struct Case {
        std::vector<NetInterface> ifaces;
        std::optional<uint32_t> chosen;
    } cases[] = {
        {{iface(2, "eth0"), iface(3, "eth1")}, 2},
        {{iface(2, "eth0", false), iface(3, "eth1")}, 3},                    // down
        {{iface(2, "eth0", true, false), iface(3, "eth1")}, 3},              // no gateway
        {{iface(2, "eth0", true, true, false), iface(3, "eth1")}, 3},        // no address
        {{lo, iface(3, "eth1")}, 3},                                         // loopback
        {{iface(4, "MyTUNnel"), iface(5, "wg0"), iface(6, "utun3"), iface(7, "ppp0"), iface(8, "ipsec1"),
          iface(10, "awdl0"), iface(11, "llw0"), iface(12, "tap9")},
         std::nullopt},  // every tunnel marker, in any case, anywhere in the name
        {{v6only}, 9},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = select_default_from(list(c.ifaces));
        if (!c.chosen) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->index, *c.chosen);
    }
}

TEST(DescribeInterface, FriendlyNameThenNameIndexGatewayAndUsability) {
    NetInterface i = iface(12, "{GUID}");
    i.friendly_name = "Ethernet";
    i.gateway = Gateway{{ip::make_address_v4("192.168.1.1")}, {}};
    EXPECT_EQ(describe_interface(i), "Ethernet ({GUID} 12 192.168.1.1 true)");
    // A missing friendly name leaves the leading space and a missing gateway the double one;
    // without a gateway the interface also reports false.
    EXPECT_EQ(describe_interface(iface(3, "eth1", true, false)), " (eth1 3  false)");
}

// A tracker over a list the test changes, counting the enumerations.
struct FakeSystem {
    std::vector<NetInterface> now;
    int listed = 0;
    // The lambda holds this, so a FakeSystem must stay where it was built. The tracker comes last
    // so that the list and counter exist before it can call back.
    InterfaceTracker tracker{[this] {
        ++listed;
        return list(now);
    }};
};

// Announcements made so far: closing the channel lets the receiver drain and stop.
size_t announcements(InterfaceTracker& t, ChangeBroadcast::Receiver rx) {
    auto [spare, unused] = ChangeBroadcast::create(kChangeBroadcastCapacity);
    t.set_change_sender(std::move(spare));  // drops the old sender: its channel closes
    // Notifications already queued are still delivered after the close. Anything but Notified ends
    // the count, a lag included, so the receiver must not have fallen behind.
    return test::run_async([&](auto) -> asio::awaitable<size_t> {
        size_t n = 0;
        while (co_await rx.recv() == ChangeBroadcast::Recv::Notified) ++n;
        co_return n;
    });
}

TEST(InterfaceTracker, AnnouncesOnlyAChangeOfTheChosenIndex) {
    FakeSystem sys;
    // Without a sender there is no channel to subscribe to.
    EXPECT_FALSE(sys.tracker.subscribe_interface_changes().has_value());
    sys.now = {iface(2, "eth0")};
    sys.tracker.update_default_interface();  // before any sender: chosen, not announced
    auto [tx, first] = ChangeBroadcast::create(kChangeBroadcastCapacity);
    sys.tracker.set_change_sender(std::move(tx));
    auto rx = sys.tracker.subscribe_interface_changes();
    ASSERT_TRUE(rx.has_value());

    NetInterfacePtr chosen = sys.tracker.default_interface();
    sys.now[0].ipv4[0].addr = ip::make_address_v4("10.1.1.1");  // same index, new address
    sys.tracker.update_default_interface();
    // Only the index is compared, so the tracker goes on handing out the record with the old
    // address.
    EXPECT_EQ(sys.tracker.default_interface(), chosen);  // the old record stays

    sys.now.clear();  // lost
    sys.tracker.update_default_interface();
    EXPECT_EQ(sys.tracker.default_interface(), nullptr);
    sys.tracker.update_default_interface();  // still none: nothing more to say

    sys.now = {iface(3, "eth1")};  // back, on another adapter
    sys.tracker.update_default_interface();
    ASSERT_NE(sys.tracker.default_interface(), nullptr);
    EXPECT_EQ(sys.tracker.default_interface()->index, 3u);
    // Two announcements: the loss of index 2 and the arrival of index 3. The new address and the
    // repeated "none" add nothing.
    EXPECT_EQ(announcements(sys.tracker, std::move(*rx)), 2u);
}

TEST(InterfaceTracker, FindsByExactNameOrIpv4) {
    FakeSystem sys;
    NetInterface a = iface(2, "eth0");
    a.friendly_name = "wan";
    sys.now = {a, iface(3, "eth1")};
    EXPECT_EQ(sys.tracker.find_interface("eth1").value()->index, 3u);
    // No interface is called "x", so the match comes from the address that iface() derived from
    // index 2.
    EXPECT_EQ(sys.tracker.find_interface("x", ip::make_address_v4("10.0.0.2")).value()->index, 2u);
    // Names match case-sensitively, and the address part stays empty when none was given.
    EXPECT_EQ(sys.tracker.find_interface("ETH1").error().message(), " TUN interface not found by name=ETH1 or ipv4=");
    // The friendly name "wan" belongs to eth0 but is not searched.
    EXPECT_EQ(sys.tracker.find_interface("wan", ip::make_address_v4("1.2.3.4")).error().message(),
              " TUN interface not found by name=wan or ipv4=1.2.3.4");
}

TEST(InterfaceTracker, AWatcherThatFellBehindReselectsAndKeepsListening) {
    FakeSystem sys;
    auto [tx, rx] = ChangeBroadcast::create(kChangeBroadcastCapacity);
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        co_await sys.tracker.interface_watcher_task(std::move(rx));
        ended = true;
    }, test::FailOnThrow{"watcher"});
    // Nothing has run io yet, so all nine pile up before the watcher first receives, and the
    // oldest is lost.
    for (int i = 0; i < 9; ++i) tx.send();  // one more than the channel keeps
    // poll() runs what is ready and returns with the watcher suspended, where run() would block
    // while the channel is open.
    io.poll();
    int after_lag = sys.listed;
    // The count started at 0, so 9 also shows that the watcher enumerates nothing before its first
    // notification.
    EXPECT_EQ(after_lag, 1 + 8);  // one selection for the lag, then the eight kept notifications
    EXPECT_FALSE(ended);
    tx.send();
    io.poll();
    EXPECT_EQ(sys.listed, after_lag + 1);
    { auto gone = std::move(tx); }
    // The last sender is gone, so the channel is closed and run() can return once the watcher has
    // finished.
    io.run();
    EXPECT_TRUE(ended);
}

TEST(RouteTables, DefaultGatewaysPerInterface) {
    // The kernel prints these addresses as little-endian hex: 010200C0 holds the bytes C0 00 02
    // 01, which is 192.0.2.1. The second row is no default route and the third has no gateway, so
    // one entry remains.
    auto v4 = platform::parse_ipv4_routes(
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_EQ(v4[0].iface, "eth0");
    EXPECT_EQ(v4[0].gateway.to_string(), "192.0.2.1");

    // Here the hex is already in network order and needs no swapping. The first row is a /64 (hex
    // 40) without a next hop; the second is ::/0 through fd00::1.
    auto v6 = platform::parse_ipv6_routes(
        "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "00000100 00000001 00000000 00000001     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000000000000000000000000000001 "
        "00000400 00000002 00000000 00000003     eth0\n");
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].gateway.to_string(), "fd00::1");

    // Comment and search lines are skipped, and servers of both families land in one list.
    auto dns = platform::parse_resolv_conf("# comment\nnameserver 192.0.2.53\nsearch x\nnameserver fd00::53\n");
    ASSERT_EQ(dns.size(), 2u);
    EXPECT_EQ(dns[1].to_string(), "fd00::53");
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
    test::ScopedOpenFileLimit restore;
    auto lim = platform::raise_open_file_limit();
    ASSERT_TRUE(lim.ok()) << lim.error().one_line();
    // With the soft limit already at the hard one, a second call must report the same number.
    auto again = platform::raise_open_file_limit();
    EXPECT_EQ(again.value(), *lim);
    // Assumes the machine running the test allows a hard limit of at least 1024.
    EXPECT_GE(*lim, 1024u);
}

}  // namespace
}  // namespace korvane::net
