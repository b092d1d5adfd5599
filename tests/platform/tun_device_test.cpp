// The adapter korvane makes, in a private network namespace: one MTU for the link, IPv6 on it
// from 1280 up, and a lower IPv4 MTU held by the route of the address's network, also after the
// adapter went down and up again.

#include "platform/tun_device.hpp"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/run_command.hpp"

namespace korvane::platform {
namespace {

namespace ip = boost::asio::ip;

std::string network_route() {
    auto r = run_command("ip", {"route", "show", "10.0.0.0/24"});
    return r ? r->out : "";
}

// Not from /sys, which shows the namespace it was mounted in.
std::string link_mtu(const std::string& name) {
    auto r = run_command("ip", {"-o", "link", "show", name});
    if (!r) return "";
    auto at = r->out.find(" mtu ");
    return at == std::string::npos ? "" : r->out.substr(at + 5, r->out.find(' ', at + 5) - at - 5);
}

// Set up by the kernel a moment after the address: asked for a while, bounded.
bool has_local_ipv6_route() {
    for (int i = 0; i < 200; ++i) {
        auto r = run_command("ip", {"-6", "route", "show", "table", "local", "fd00::1"});
        if (r && r->out.find("local fd00::1 dev kvdt0") != std::string::npos) return true;
        ::usleep(10'000);
    }
    return false;
}

// Exit codes name the check that failed.
void make_an_adapter_in_a_private_namespace(uint16_t ipv4_mtu, uint16_t ipv6_mtu, const char* want_link_mtu,
                                            uint16_t want_route_mtu) {
    if (unshare(CLONE_NEWNET) != 0) std::_Exit(3);
    auto made = TunDevice::create({.name = "kvdt0",
                                   .ipv4 = {ip::make_address_v4("10.0.0.1"), 24},
                                   .ipv4_mtu = ipv4_mtu,
                                   .ipv6 = {ip::make_address_v6("fd00::1"), 64},
                                   .ipv6_mtu = ipv6_mtu});
    if (!made) std::_Exit(4);
    auto& dev = **made;
    if (link_mtu("kvdt0") != want_link_mtu) std::_Exit(5);
    if (!dev.carries_ipv6()) std::_Exit(6);
    if (dev.ipv4_route_mtu() != want_route_mtu) std::_Exit(7);
    std::string want = want_route_mtu ? "mtu " + std::to_string(want_route_mtu) : "";
    for (int round = 0; round < 2; ++round) {
        std::string route = network_route();
        if (route.find("dev kvdt0") == std::string::npos) std::_Exit(8 + round * 10);
        if (want.empty() ? route.find("mtu") != std::string::npos : route.find(want) == std::string::npos)
            std::_Exit(9 + round * 10);
        // Down takes the route away; up brings it back as it was, and the IPv6 address's local
        // route with it, without which the kernel drops what is sent to the address.
        if (!dev.disable()) std::_Exit(3);
        if (!network_route().empty()) std::_Exit(10 + round * 10);
        if (!dev.enable()) std::_Exit(11 + round * 10);
        if (!has_local_ipv6_route()) std::_Exit(12 + round * 10);
    }
    std::_Exit(0);
}

TEST(TunDeviceDeathTest, TheLinkCarriesIpv6AndALowerIpv4MtuIsHeldByItsRoute) {
    if (geteuid() != 0 || !std::filesystem::exists("/dev/net/tun") || !run_command("ip", {"-V"}))
        GTEST_SKIP() << "needs root, iproute2 and /dev/net/tun for a private network namespace";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint16_t ipv4_mtu, ipv6_mtu;
        const char* link_mtu;
        uint16_t route_mtu;
    } cases[] = {{1208, 1280, "1280", 1208}, {576, 1280, "1280", 576}, {1280, 1280, "1280", 0},
                 {9000, 9000, "9000", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("IPv4 MTU " + std::to_string(c.ipv4_mtu));
        EXPECT_EXIT(make_an_adapter_in_a_private_namespace(c.ipv4_mtu, c.ipv6_mtu, c.link_mtu, c.route_mtu),
                    ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace korvane::platform
