#include "proxy/target_addr.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

namespace ip = boost::asio::ip;

TargetAddr dom(std::string host, uint16_t port) { return TargetAddr::domain(std::move(host), port).value(); }
TargetAddr sock(const char* ip, uint16_t port) { return TargetAddr::socket(ip::make_address(ip), port); }

TEST(TargetAddrText, ParsesSocketAndDomainForms) {
    struct Case {
        const char* text;
        TargetAddr want;
        const char* shown;
    } cases[] = {
        {"1.2.3.4:80", sock("1.2.3.4", 80), "1.2.3.4:80"},
        {"[::1]:53", sock("::1", 53), "[::1]:53"},
        {"example.org:443", dom("example.org", 443), "example.org:443"},
        {"localhost:0", dom("localhost", 0), "localhost:0"},
        {"fe80::1:443", dom("fe80::1", 443), "fe80::1:443"},
        {"host:+80", dom("host", 80), "host:80"},
        {"a b[c]:0080", dom("a b[c]", 80), "a b[c]:80"},
    };
    for (const auto& c : cases) {
        auto r = TargetAddr::parse(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().one_line();
        EXPECT_EQ(*r, c.want) << c.text;
        EXPECT_EQ(r->to_string(), c.shown);
    }
    EXPECT_EQ(sock("1.2.3.4", 80).host(), "1.2.3.4");
    EXPECT_EQ(sock("2001:db8::1", 80).host(), "2001:db8::1");
    EXPECT_EQ(dom("::1", 53).to_string(), "::1:53");
}

TEST(TargetAddrText, RejectsWithTheRightMessage) {
    std::string long_host(256, 'a');
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"example.org", "Invalid address format 'example.org': expected host:port"},
        {"[::1]", "Invalid port '1]' in address: [::1]"},
        {"1.2.3.4:99999", "Invalid port '99999' in address: 1.2.3.4:99999"},
        {":80", "Empty hostname in address: :80"},
        {":x", "Invalid port 'x' in address: :x"},
        {"host:-80", "Invalid port '-80' in address: host:-80"},
        {"host:", "Invalid port '' in address: host:"},
        {long_host + ":1", "Hostname exceeds 255 characters: " + long_host + ":1"},
    };
    for (const auto& c : cases) {
        auto r = TargetAddr::parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // The port failure keeps the integer-parse failure as its cause.
    EXPECT_EQ(TargetAddr::parse("h:99999").error().causes().size(), 1u);
    std::string longest(255, 'a');
    longest += ":1";
    EXPECT_TRUE(TargetAddr::parse(longest).ok());
    EXPECT_FALSE(TargetAddr::domain(long_host, 1).ok());
}

TEST(SocketAddrText, OnlyIpLiteralsWithAPlainPort) {
    struct Case {
        const char* text;
        std::optional<SocketAddr> want;
    } cases[] = {
        {"1.2.3.4:80", SocketAddr{ip::make_address("1.2.3.4"), 80}},
        {"[::1]:53", SocketAddr{ip::make_address("::1"), 53}},
        {"[::]:0", SocketAddr{ip::make_address("::"), 0}},
        {"127.0.0.1:000080", SocketAddr{ip::make_address("127.0.0.1"), 80}},
        {"1.2.3.4:65535", SocketAddr{ip::make_address("1.2.3.4"), 65535}},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4:+80", std::nullopt},
        {"1.2.3.4:-1", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3:80", std::nullopt},
        {"localhost:80", std::nullopt},
        {":::80", std::nullopt},  // IPv6 only in brackets
        {"[::1]", std::nullopt},
        {"[::1]:x", std::nullopt},
        {"[1.2.3.4]:80", std::nullopt},
        {"1.2.3.4:80:90", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SocketAddr::parse(c.text), c.want) << c.text;
    EXPECT_EQ(join_host_port("[::1]", 8080), "[::1]:8080");
    EXPECT_EQ(join_host_port("example.org", 0), "example.org:0");
}

}  // namespace
}  // namespace korvane::proxy
