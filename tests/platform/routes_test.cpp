/*
 * Checks the split routes given to a tun interface: which routes are in the set, which next hop
 * they use, how system errors map to outcomes, and what is undone when one change fails. Most
 * tests pass a made-up interface from split_tun and an in-memory RecordingTable to
 * try_add_tun_route and try_remove_tun_route, so the host's routes stay as they are. The last test
 * runs the same functions against the kernel through route_table(), in a child process with its
 * own network namespace that reports its result by exit code.
 */
#include "platform/routes.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/run_command.hpp"

#include "support/log_capture.hpp"

namespace korvane::platform {
namespace {

namespace ip = boost::asio::ip;

// Two IPv4 addresses let the next hop test tell the first from a later one. Name and index belong
// to no real device; the kernel test replaces both.
net::NetInterface split_tun(bool v4, bool v6) {
    net::NetInterface t;
    t.name = "kvtun0";
    t.index = 7;
    if (v4) t.ipv4 = {{ip::make_address_v4("10.0.0.1"), 32}, {ip::make_address_v4("10.0.0.2"), 32}};
    if (v6) t.ipv6 = {{ip::make_address_v6("fd00::1"), 64}};
    return t;
}

// Keeps the order of the set, so comparing the texts checks the order of the routes too.
std::vector<std::string> route_texts(const std::vector<SplitRoute>& set) {
    std::vector<std::string> out;
    for (const auto& d : set) out.push_back(d.to_string());
    return out;
}

// Records every change and fails the one named.
class RecordingTable final : public RouteTable {
public:
    std::vector<std::string> calls;
    // Each holds a route in to_string() form, such as ::/1, and that route is refused every time
    // it comes up.
    std::string fail_add, fail_delete;

    // Accepted routes only: a refused add appears in calls but not here, and a delete takes
    // nothing out.
    std::vector<SplitRoute> added;

    Result<void> add_route(const net::NetInterface&, const SplitRoute& d) override {
        calls.push_back("add " + d.to_string());
        if (d.to_string() == fail_add) return Error("refused");
        added.push_back(d);
        return {};
    }
    // Does not ask whether the route was ever added, so a removal can be tested on a fresh table.
    Result<void> delete_route(const net::NetInterface&, const SplitRoute& d) override {
        calls.push_back("delete " + d.to_string());
        if (d.to_string() == fail_delete) return Error("refused");
        return {};
    }
};

TEST(SplitRoutes, TheSplitSetHasIpv6RoutesOnlyWithAnIpv6Address) {
    EXPECT_EQ(route_texts(split_route_set(split_tun(true, true))),
              (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
    EXPECT_EQ(route_texts(split_route_set(split_tun(true, false))), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
}

TEST(SplitRoutes, TheIpv4RoutesCarryALowerMtuAndTheIpv6OnesAreUnreachableWithoutIpv6) {
    // Without IPv6 carriage the IPv6 routes stay in the set but turn unreachable, even though the
    // interface here has an IPv6 address. An MTU of 0 is what a route has when no option sets one.
    struct Case {
        SplitRouteOptions options;
        uint16_t v4_mtu;
        bool v6_unreachable;
    } cases[] = {{{}, 0, false}, {{.ipv4_mtu = 1208}, 1208, false}, {{.carries_ipv6 = false}, 0, true},
                 {{.ipv4_mtu = 576, .carries_ipv6 = false}, 576, true}};
    for (const auto& c : cases) {
        auto set = split_route_set(split_tun(true, true), c.options);
        // The index checks below need this order: IPv4 at 0 and 1, IPv6 at 2 and 3. With an MTU of
        // 1208 the first two must carry 1208 and the last two 0.
        ASSERT_EQ(route_texts(set), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
        for (size_t i = 0; i < set.size(); ++i) {
            SCOPED_TRACE(set[i].to_string() + " with IPv4 MTU " + std::to_string(c.options.ipv4_mtu));
            EXPECT_EQ(set[i].mtu, i < 2 ? c.v4_mtu : 0);
            EXPECT_EQ(set[i].unreachable, i >= 2 && c.v6_unreachable);
        }
        // What is added is what is removed.
        RecordingTable table;
        ASSERT_TRUE(try_add_tun_route(split_tun(true, true), c.options, table));
        EXPECT_EQ(table.added, set);
    }
}

TEST(SplitRoutes, TheNextHopIsTheAdaptersOwnFirstAddressOfTheFamily) {
    auto both = split_tun(true, true);
    auto set = split_route_set(both);
    EXPECT_EQ(route_next_hop(both, set[0].dest).value(), ip::make_address("10.0.0.1"));
    EXPECT_EQ(route_next_hop(both, set[3].dest).value(), ip::make_address("fd00::1"));
    // The destination comes from the set of the two-family interface, because split_tun(true,
    // false) yields no IPv6 route to ask about.
    auto v4_only = route_next_hop(split_tun(true, false), set[2].dest);
    ASSERT_FALSE(v4_only);
    EXPECT_EQ(v4_only.error().one_line(), "tun interface has no ipv6 address");
    auto v6_only = route_next_hop(split_tun(false, true), set[1].dest);
    ASSERT_FALSE(v6_only);
    EXPECT_EQ(v6_only.error().one_line(), "tun interface has no ipv4 address");
}

TEST(SplitRoutes, SystemAnswersMapToOutcomes) {
    EXPECT_EQ(route_status_from_errno(0), RouteStatus::done);
    EXPECT_EQ(route_status_from_errno(EEXIST), RouteStatus::already_exists);
    // Linux answers the deletion of a route it does not have with ESRCH, so that must count as not
    // found just as ENOENT does.
    EXPECT_EQ(route_status_from_errno(ESRCH), RouteStatus::not_found);
    EXPECT_EQ(route_status_from_errno(ENOENT), RouteStatus::not_found);
    EXPECT_EQ(route_status_from_errno(EINVAL), RouteStatus::failed);

    // The low 16 bits carry the Win32 code below 0x80070000: 5010 is 0x1392, which gives
    // 0x80071392. Zero stays zero, so success is not turned into an error code.
    EXPECT_EQ(hresult_from_win32(5010), 0x80071392u);
    EXPECT_EQ(hresult_from_win32(1168), 0x80070490u);
    EXPECT_EQ(hresult_from_win32(0), 0u);
    EXPECT_EQ(hresult_from_win32(0x80004005u), 0x80004005u);  // already an HRESULT
    EXPECT_EQ(route_status_from_hresult(hresult_from_win32(5010)), RouteStatus::already_exists);
    EXPECT_EQ(route_status_from_hresult(hresult_from_win32(1168)), RouteStatus::not_found);
    EXPECT_EQ(route_status_from_hresult(hresult_from_win32(5)), RouteStatus::failed);
    EXPECT_EQ(route_status_from_hresult(0), RouteStatus::done);
}

TEST(SplitRoutes, AnExistingRouteOnAddAndAMissingOneOnDeleteAreNoFailures) {
    test::LogCapture log;
    auto tun = split_tun(true, false);
    RouteDestination first{ip::make_address("0.0.0.0"), 1}, second{ip::make_address("128.0.0.0"), 1};
    Error sys = Error::from_os(EEXIST);
    // The second argument is true for an add and false for a delete. It decides whether a status
    // is tolerated: already_exists passes for an add, not_found for a delete.
    EXPECT_TRUE(finish_route_change("t", true, tun, first, RouteStatus::already_exists, sys));
    EXPECT_TRUE(finish_route_change("t", false, tun, second, RouteStatus::not_found, sys));
    EXPECT_EQ(log.count("route to destination 0.0.0.0/1 iface kvtun0 already exists"), 1u);
    EXPECT_EQ(log.count("route to destination 128.0.0.0/1 iface kvtun0 not found (might be already deleted)"), 1u);

    // The other way round they are failures, with the system's error as the cause.
    auto add = finish_route_change("t", true, tun, first, RouteStatus::not_found, Error::from_os(ENOENT));
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().message(), "failed to add route to destination 0.0.0.0/1 iface kvtun0");
    EXPECT_EQ(add.error().causes(), std::vector<std::string>{Error::from_os(ENOENT).one_line()});
    auto del = finish_route_change("t", false, tun, second, RouteStatus::already_exists, sys);
    ASSERT_FALSE(del);
    // One error line for each of the two failures; the tolerated changes above must add none.
    EXPECT_EQ(log.count("ERROR") , 2u);
}

TEST(SplitRoutes, AFailedAddRemovesTheRoutesItAddedBefore) {
    RecordingTable table;
    table.fail_add = "::/1";
    auto r = try_add_tun_route(split_tun(true, true), {}, table);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "refused");
    // The undo runs backwards over the routes that went in. The refused ::/1 is not deleted, and
    // 8000::/1 is never tried.
    EXPECT_EQ(table.calls, (std::vector<std::string>{"add 0.0.0.0/1", "add 128.0.0.0/1", "add ::/1",
                                                     "delete 128.0.0.0/1", "delete 0.0.0.0/1"}));

    RecordingTable first_fails;
    first_fails.fail_add = "0.0.0.0/1";
    EXPECT_FALSE(try_add_tun_route(split_tun(true, true), {}, first_fails));
    // Nothing had been added yet, so no delete may follow.
    EXPECT_EQ(first_fails.calls, std::vector<std::string>{"add 0.0.0.0/1"});

    RecordingTable ok;
    EXPECT_TRUE(try_add_tun_route(split_tun(true, false), {}, ok));
    EXPECT_EQ(ok.calls, (std::vector<std::string>{"add 0.0.0.0/1", "add 128.0.0.0/1"}));
}

TEST(SplitRoutes, RemovalWalksTheWholeSetPastFailures) {
    RecordingTable table;
    table.fail_delete = "128.0.0.0/1";
    // The table is fresh, so the deletes come from the interface and options alone, not from a
    // record of earlier adds. The caller must therefore pass the same ones as for the add.
    try_remove_tun_route(split_tun(true, true), {}, table);
    EXPECT_EQ(table.calls, (std::vector<std::string>{"delete 0.0.0.0/1", "delete 128.0.0.0/1", "delete ::/1",
                                                     "delete 8000::/1"}));
    RecordingTable v4;
    try_remove_tun_route(split_tun(true, false), {}, v4);
    EXPECT_EQ(v4.calls, (std::vector<std::string>{"delete 0.0.0.0/1", "delete 128.0.0.0/1"}));
}

}  // namespace
}  // namespace korvane::platform

namespace korvane::platform {
namespace {

// False both when the program cannot be started and when it runs but fails.
bool command_ok(const std::string& program, std::vector<std::string> args) {
    auto r = run_command(program, args);
    return r && r->succeeded();
}

std::string split_routes_now() {
    auto v4 = run_command("ip", {"route", "show"});
    auto v6 = run_command("ip", {"-6", "route", "show"});
    return (v4 ? v4->out : "") + (v6 ? v6->out : "");
}

// In a private network namespace, on a TUN device of its own: the kernel's answers to the
// route changes. Exit codes name the check that failed.
void change_routes_in_a_private_namespace() {
    // Has to come first: the ip commands run later are child processes and inherit the new
    // namespace. Code 3 stands for a failed setup step rather than a failed check. Nothing is
    // cleaned up before exiting, as the namespace and its devices go away with the process.
    if (unshare(CLONE_NEWNET) != 0) std::_Exit(3);
    // The device must be up before the kernel takes routes on it. With nodad the IPv6 address is
    // usable at once instead of waiting for duplicate address detection.
    if (!command_ok("ip", {"link", "set", "lo", "up"}) || !command_ok("ip", {"tuntap", "add", "dev", "kvrt0", "mode", "tun"}) ||
        !command_ok("ip", {"addr", "add", "10.0.0.1/24", "dev", "kvrt0"}) ||
        !command_ok("ip", {"-6", "addr", "add", "fd00::1/64", "dev", "kvrt0", "nodad"}) ||
        !command_ok("ip", {"link", "set", "kvrt0", "up"}))
        std::_Exit(3);
    test::LogCapture log;
    net::NetInterface tun = split_tun(true, true);
    tun.name = "kvrt0";
    // The kernel knows devices by index, so the made-up 7 from split_tun would not do.
    tun.index = if_nametoindex("kvrt0");
    SplitRoute first{.dest = {ip::make_address("0.0.0.0"), 1}};

    // The second add meets the route of the first and must still succeed, leaving exactly one log
    // line.
    if (!route_table().add_route(tun, first) || !route_table().add_route(tun, first)) std::_Exit(4);
    if (log.count("route to destination 0.0.0.0/1 iface kvrt0 already exists") != 1) std::_Exit(5);
    // The set goes in whole although its first route was there already.
    if (!try_add_tun_route(tun)) std::_Exit(6);
    std::string all = split_routes_now();
    for (const char* r : {"0.0.0.0/1 dev kvrt0", "128.0.0.0/1 dev kvrt0", "::/1 dev kvrt0", "8000::/1 dev kvrt0"})
        if (all.find(r) == std::string::npos) std::_Exit(7);
    // The preferred source must be the interface's first IPv4 address, the one given to kvrt0
    // above.
    if (all.find("src 10.0.0.1") == std::string::npos) std::_Exit(8);

    try_remove_tun_route(tun);
    if (split_routes_now().find("/1 dev kvrt0") != std::string::npos) std::_Exit(9);
    // The set removal has already taken this route, so this delete meets nothing and must count as
    // done.
    if (!route_table().delete_route(tun, first)) std::_Exit(10);
    if (log.count("route to destination 0.0.0.0/1 iface kvrt0 not found (might be already deleted)") != 1)
        std::_Exit(11);

    // An IPv4 MTU below the link's on the IPv4 routes; IPv6 refused where the adapter has none.
    SplitRouteOptions held{.ipv4_mtu = 1208, .carries_ipv6 = false};
    if (!try_add_tun_route(tun, held)) std::_Exit(15);
    auto v4 = run_command("ip", {"route", "show", "0.0.0.0/1"});
    auto v6 = run_command("ip", {"-6", "route", "show"});
    if (!v4 || v4->out.find("dev kvrt0") == std::string::npos || v4->out.find("mtu 1208") == std::string::npos)
        std::_Exit(16);
    // Linux lists unreachable IPv6 routes on lo, so no /1 route may show up on kvrt0 here.
    if (!v6 || v6->out.find("unreachable ::/1 ") == std::string::npos ||
        v6->out.find("unreachable 8000::/1 ") == std::string::npos || v6->out.find("/1 dev kvrt0") != std::string::npos)
        std::_Exit(17);
    // Takes the same options as the add, so that the unreachable routes are the ones looked for.
    // The check after it leaves out the device name because those routes are not listed on kvrt0.
    try_remove_tun_route(tun, held);
    if (split_routes_now().find("/1 ") != std::string::npos) std::_Exit(18);

    // A route another device holds is not ours, whether the add meets it (the same metric) or
    // goes in behind it (a lower one there): the add fails naming that device, and the routes
    // added before it go again.
    if (!command_ok("ip", {"tuntap", "add", "dev", "kvrt1", "mode", "tun"}) ||
        !command_ok("ip", {"-6", "addr", "add", "fd01::1/64", "dev", "kvrt1", "nodad"}) ||
        !command_ok("ip", {"link", "set", "kvrt1", "up"}))
        std::_Exit(3);
    // Earlier steps have logged this text already, so only growth from here on counts.
    const size_t existed = log.count("already exists");
    struct Held {
        std::vector<std::string> add;
        std::string refused;
    };
    // The last case sets metric 10, which ranks before the 1024 Linux gives IPv6 routes by
    // default. The kernel can hold both routes for ::/1 then, so the conflict does not show as an
    // existing route.
    for (const Held& held : {Held{{"route", "add", "128.0.0.0/1", "dev", "kvrt1"}, "128.0.0.0/1"},
                             Held{{"-6", "route", "add", "8000::/1", "dev", "kvrt1"}, "8000::/1"},
                             Held{{"-6", "route", "add", "::/1", "dev", "kvrt1", "metric", "10"}, "::/1"}}) {
        if (!command_ok("ip", held.add)) std::_Exit(3);
        auto taken = try_add_tun_route(tun);
        // Comparing with 0 requires the message to begin with this text, not just contain it.
        if (taken || taken.error().message().find("route to destination " + held.refused +
                                                  " is held on device kvrt1, not by iface kvrt0") != 0)
            std::_Exit(19);
        if (split_routes_now().find("/1 dev kvrt0") != std::string::npos) std::_Exit(20);
        // The same arguments with add turned into del, metric included, remove exactly the route
        // made for this round, so the next one starts without it.
        std::vector<std::string> del = held.add;
        std::replace(del.begin(), del.end(), std::string("add"), std::string("del"));
        if (!command_ok("ip", del)) std::_Exit(3);
    }
    // None of them was taken for ours.
    if (log.count("already exists") != existed) std::_Exit(21);
    if (!try_add_tun_route(tun)) std::_Exit(22);
    try_remove_tun_route(tun);

    // Without an IPv4 address nothing is asked of the kernel; an IPv6 route the kernel refuses
    // (IPv6 off on the device) takes the IPv4 routes before it away again.
    net::NetInterface v6_only = tun;
    v6_only.ipv4.clear();
    auto none = try_add_tun_route(v6_only);
    if (none || none.error().one_line() != "tun interface has no ipv4 address") std::_Exit(12);
    // Stays behind the steps that need IPv6 on kvrt0. The tun value still lists fd00::1, so a next
    // hop is found and the refusal comes from the kernel.
    if (!command_ok("sysctl", {"-q", "-w", "net.ipv6.conf.kvrt0.disable_ipv6=1"})) std::_Exit(3);
    auto refused = try_add_tun_route(tun);
    if (refused || refused.error().message() != "failed to add route to destination ::/1 iface kvrt0") std::_Exit(13);
    if (split_routes_now().find("/1 dev kvrt0") != std::string::npos) std::_Exit(14);
    // The death test expects an exit with this code; returning from the function would fail it.
    std::_Exit(0);
}

TEST(SplitRoutesDeathTest, TheKernelsRouteTableAnswersAsExpected) {
    if (geteuid() != 0 || !command_ok("ip", {"-V"}) || !std::filesystem::exists("/dev/net/tun"))
        GTEST_SKIP() << "needs root, iproute2 and /dev/net/tun for a private network namespace";
    // In this style the child starts the test binary anew and runs this test from its beginning,
    // so the checks above run there again. The namespace change stays in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(change_routes_in_a_private_namespace(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::platform
