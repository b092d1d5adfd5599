#include "proxy/target_addr.hpp"

#include <gtest/gtest.h>

#include "../support/async.hpp"

namespace korvane::proxy {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;

TargetAddr dom(std::string host, uint16_t port) { return TargetAddr::domain(std::move(host), port).value(); }
TargetAddr sock(const char* ip, uint16_t port) { return TargetAddr::socket(ip::make_address(ip), port); }

Result<TargetAddr> read_from(Bytes bytes, size_t* left = nullptr) {
    return test::run_async([&](auto) -> boost::asio::awaitable<Result<TargetAddr>> {
        test::MemoryStream s(bytes, 1);
        auto r = co_await TargetAddr::read_socks(s);
        if (left) *left = s.remaining();
        co_return r;
    });
}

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

TEST(TargetAddrWire, EncodesAndDecodesBothForms) {
    Bytes v6_socks = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};
    Bytes v6_uot = v6_socks;
    v6_uot[0] = 1;
    struct Case {
        TargetAddr addr;
        Bytes socks;
        Bytes uot;
    } cases[] = {
        {dom("a.b", 443), {3, 3, 'a', '.', 'b', 0x01, 0xBB}, {2, 3, 'a', '.', 'b', 0x01, 0xBB}},
        {sock("10.0.0.1", 53), {1, 10, 0, 0, 1, 0, 0x35}, {0, 10, 0, 0, 1, 0, 0x35}},
        {sock("2001:db8::1", 443), v6_socks, v6_uot},
        {dom("", 80), {3, 0, 0, 80}, {2, 0, 0, 80}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.addr.to_socks_bytes(), c.socks) << c.addr.to_string();
        EXPECT_EQ(c.addr.to_uot_bytes(), c.uot) << c.addr.to_string();
        Bytes with_payload = c.socks;
        with_payload.insert(with_payload.end(), {9, 9, 9});
        auto s = TargetAddr::parse_socks(with_payload);
        ASSERT_TRUE(s.ok()) << s.error().one_line();
        EXPECT_EQ(s->first, c.addr);
        EXPECT_EQ(s->second, c.socks.size());
        auto u = TargetAddr::parse_uot(c.uot);
        ASSERT_TRUE(u.ok()) << u.error().one_line();
        EXPECT_EQ(u->first, c.addr);
        EXPECT_EQ(u->second, c.uot.size());
        size_t left = 99;
        with_payload = c.socks;
        with_payload.push_back(7);
        auto r = read_from(with_payload, &left);
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_EQ(*r, c.addr);
        EXPECT_EQ(left, 1u);  // the byte after the address stays in the stream
    }
}

TEST(TargetAddrWire, BufferDecodersReportShortAndUnknownInput) {
    struct Case {
        Bytes bytes;
        const char* socks;
        const char* uot;
    } cases[] = {
        {{}, "empty socksaddr", "empty UoT packet"},
        {{1, 1, 2, 3, 4, 0}, "socksaddr IPv4 address too short", "UoT IPv6 address too short"},
        {{4, 1, 2, 3}, "socksaddr IPv6 address too short", "unknown UoT address type: 4"},
        {{3}, "socksaddr domain address too short", "unknown UoT address type: 3"},
        {{3, 5, 'a', 'b', 0, 1}, "socksaddr domain address too short for domain length",
         "unknown UoT address type: 3"},
        {{0, 1, 2, 3, 4, 0}, "unknown socksaddr address type: 0", "UoT IPv4 address too short"},
        {{2}, "unknown socksaddr address type: 2", "UoT domain address too short"},
        {{2, 4, 'a', 0, 1}, "unknown socksaddr address type: 2", "UoT domain address too short for domain length"},
        {{5, 0, 0}, "unknown socksaddr address type: 5", "unknown UoT address type: 5"},
    };
    for (const auto& c : cases) {
        auto s = TargetAddr::parse_socks(c.bytes);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.socks);
        auto u = TargetAddr::parse_uot(c.bytes);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error().message(), c.uot);
    }
}

TEST(TargetAddrWire, InvalidUtf8IsReplacedInBuffersAndRejectedOnStreams) {
    Bytes bytes = {3, 3, 'a', 0xFF, 'b', 0, 80};
    auto s = TargetAddr::parse_socks(bytes);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->first.as_domain()->host, "a\xEF\xBF\xBD" "b");

    auto r = read_from(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid domain: invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_EQ(read_from({3, 2, 'a', 0xE2, 0, 80}).error().message(),
              "Invalid domain: incomplete utf-8 byte sequence from index 1");

    // 255 invalid bytes become more than 255 bytes of text; the name is cut to stay writable.
    Bytes wide = {3, 255};
    wide.insert(wide.end(), 255, 0xFF);
    wide.insert(wide.end(), {0, 1});
    auto w = TargetAddr::parse_socks(wide);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->first.as_domain()->host.size(), 255u);
    EXPECT_EQ(w->second, 259u);
}

TEST(TargetAddrWire, StreamReaderFailures) {
    auto eof = read_from({});
    ASSERT_FALSE(eof.ok());
    EXPECT_EQ(eof.error().one_line(), "faild to read_u8: unexpected end of file");

    auto in_port = read_from({1, 127, 0, 0, 1, 0});
    ASSERT_FALSE(in_port.ok());
    EXPECT_EQ(in_port.error().one_line(), "unexpected end of file");

    size_t left = 0;
    auto bad = read_from({5, 1, 2, 3}, &left);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Invalid ATYP: 5");
    EXPECT_EQ(left, 3u);  // nothing read past the type byte
}

}  // namespace
}  // namespace korvane::proxy
