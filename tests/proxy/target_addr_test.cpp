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

}  // namespace
}  // namespace korvane::proxy
