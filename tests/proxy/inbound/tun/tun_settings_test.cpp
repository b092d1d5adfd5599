/*
 * Table-driven checks of how a TUN inbound's configuration becomes usable settings, from address
 * list and copied options to the IPv6 MTU and the interface name. The settings cases build an
 * entry with tun_entry, pass it to tun_settings and compare the result or its error message. The
 * MTU and name cases call plain functions, with the set of taken names supplied by the test.
 */
#include "proxy/inbound/tun/tun_inbound.hpp"

#include <gtest/gtest.h>

namespace korvane::tun {
namespace {

namespace ip = boost::asio::ip;

// nullopt stands for an absent key and an empty vector for a key without entries; both must lead
// to the same defaults.
config::InboundConfig tun_entry(std::optional<std::vector<std::string>> addresses) {
    config::InboundConfig c;
    c.type = "tun";
    c.tun_address = std::move(addresses);
    return c;
}

TEST(TunSettings, AddressesFillEachFamilyAndTheLastOneWins) {
    struct Case {
        std::optional<std::vector<std::string>> addresses;
        std::string v4;
        unsigned v4_prefix;
        std::string v6;
        unsigned v6_prefix;
    } cases[] = {
        {std::nullopt, "10.0.0.1", 24, "fd00::1", 64},
        {std::vector<std::string>{}, "10.0.0.1", 24, "fd00::1", 64},
        {std::vector<std::string>{"192.168.50.1"}, "192.168.50.1", 24, "fd00::1", 64},
        {std::vector<std::string>{"fd12::5"}, "10.0.0.1", 24, "fd12::5", 128},
        {std::vector<std::string>{"10.1.0.1/16", "10.2.0.1/30"}, "10.2.0.1", 30, "fd00::1", 64},
        {std::vector<std::string>{"10.9.9.9/32", "fd01::7/0"}, "10.9.9.9", 32, "fd01::7", 0},
        // Host bits stay: nothing is masked.
        {std::vector<std::string>{"172.16.5.77/12"}, "172.16.5.77", 12, "fd00::1", 64},
    };
    for (const auto& c : cases) {
        auto s = tun_settings(tun_entry(c.addresses));
        ASSERT_TRUE(s) << s.error().one_line();
        EXPECT_EQ(s->ipv4, (net::Ipv4Net{ip::make_address_v4(c.v4), static_cast<uint8_t>(c.v4_prefix)}));
        EXPECT_EQ(s->ipv6, (net::Ipv6Net{ip::make_address_v6(c.v6), static_cast<uint8_t>(c.v6_prefix)}));
    }
}

TEST(TunSettings, AnEntryThatIsNoAddressFailsConstruction) {
    for (std::string bad : {"10.0.0.1/33", "fd00::1/129", "not-an-address", "10.0.0.1/", "10.0.0.1/24x",
                            "10.0.0.1/-1", "/24", "10.0.0/24", ""}) {
        // A valid entry goes first, to show that one bad entry fails the whole list instead of
        // being skipped. The error quotes the bad text unchanged, even when it is empty.
        auto s = tun_settings(tun_entry(std::vector<std::string>{"10.0.0.2", bad}));
        ASSERT_FALSE(s) << bad;
        EXPECT_EQ(s.error().message(), "Invalid TUN address format: " + bad);
    }
}

TEST(TunSettings, DefaultsAndCopiedKeys) {
    auto c = tun_entry(std::nullopt);
    auto s = tun_settings(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mtu, 1208);
    EXPECT_EQ(s->idle_timeout, std::chrono::seconds(60));
    EXPECT_FALSE(s->auto_route);
    EXPECT_FALSE(s->block_ipv6);
    EXPECT_FALSE(s->tun_name);
    EXPECT_FALSE(s->tun_fd);

    // The numbers, flags and descriptor now differ from the defaults checked above, so a key left
    // uncopied would show.
    c.tun_name = "";
    c.mtu = 9000;
    c.idle_timeout = 5;
    c.auto_route = true;
    c.block_ipv6 = true;
    c.tun_fd = 7;
    s = tun_settings(c);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->tun_name);  // an empty name is no name
    EXPECT_EQ(s->mtu, 9000);
    EXPECT_EQ(s->idle_timeout, std::chrono::seconds(5));
    EXPECT_TRUE(s->auto_route);
    EXPECT_TRUE(s->block_ipv6);
    EXPECT_EQ(s->tun_fd, 7);
}

TEST(TunSettings, Ipv6MtuNeverFallsBelowItsMinimum) {
    struct Case {
        uint16_t mtu, v6;
    } cases[] = {{1208, 1280}, {576, 1280}, {1280, 1280}, {1281, 1281}, {9000, 9000}};
    // The result is the larger of the configured MTU and 1280, the smallest link MTU IPv6 permits:
    // 1208 is raised, 1281 passes through.
    for (auto c : cases) EXPECT_EQ(ipv6_mtu_for(c.mtu), c.v6) << c.mtu;
}

TEST(TunName, ConfiguredTrimmedOrFirstFreeNumber) {
    std::set<std::string> none;
    std::set<std::string> two = {"lo", "tun0", "tun1", "eth0"};
    struct Case {
        std::optional<std::string> configured;
        const std::set<std::string>* existing;
        std::string expected;  // a name, or the error message
        bool ok;
    } cases[] = {
        {std::nullopt, &none, "tun0", true},
        {std::nullopt, &two, "tun2", true},
        {std::string(""), &two, "tun2", true},
        {std::string("   "), &two, "tun2", true},
        {std::string("  wg-out \t"), &two, "wg-out", true},
        {std::string("eth0"), &two, "tun name 'eth0' already exists", false},
        {std::string(" tun1 "), &two, "tun name 'tun1' already exists", false},
    };
    for (const auto& c : cases) {
        auto r = choose_tun_name(c.configured, *c.existing);
        ASSERT_EQ(r.ok(), c.ok) << c.expected;
        EXPECT_EQ(c.ok ? r.value() : r.error().message(), c.expected);
    }
    // The automatic search covers tun0 to tun255. With all 256 taken it fails rather than trying
    // tun256, and freeing tun255 shows that the last number is included.
    std::set<std::string> full;
    for (int i = 0; i <= 255; ++i) full.insert("tun" + std::to_string(i));
    auto r = choose_tun_name(std::nullopt, full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no available tun name found for prefix 'tun'");
    full.erase("tun255");
    EXPECT_EQ(choose_tun_name(std::nullopt, full).value(), "tun255");
}

}  // namespace
}  // namespace korvane::tun
