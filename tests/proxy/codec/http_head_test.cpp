#include "proxy/codec/http_head.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy::codec {
namespace {

namespace ip = boost::asio::ip;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
TargetAddr dom(std::string host, uint16_t port) { return TargetAddr::domain(std::move(host), port).value(); }
TargetAddr sock(const char* a, uint16_t port) { return TargetAddr::socket(ip::make_address(a), port); }

TEST(HttpHead, ParsesCompleteHeadWithLength) {
    std::string_view req = "GET http://a/ HTTP/1.1\r\nHost: a\r\nX:  v \r\n\r\nBODY";
    auto r = parse_http_head(bytes(req));
    ASSERT_EQ(r.status, HeadStatus::Complete);
    EXPECT_EQ(r.head.method, "GET");
    EXPECT_EQ(r.head.path, "http://a/");
    ASSERT_EQ(r.head.headers.size(), 2u);
    EXPECT_EQ(r.head.headers[1].value, "v");
    EXPECT_EQ(r.head.length, req.size() - 4);
    EXPECT_EQ(find_header(r.head, "host")->value, "a");
}

TEST(HttpHead, EveryPrefixOfAValidHeadIsIncomplete) {
    std::string_view req = "CONNECT a:443 HTTP/1.0\nHost: a\r\n\r\n";
    for (size_t n = 0; n < req.size(); ++n)
        EXPECT_EQ(parse_http_head(bytes(req.substr(0, n))).status, HeadStatus::Incomplete) << n;
    EXPECT_EQ(parse_http_head(bytes(req)).status, HeadStatus::Complete);
}

TEST(HttpHead, ReportsEachMalformation) {
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 65; ++i) many += "A: b\r\n";
    many += "\r\n";
    struct Case {
        std::string req;
        std::string_view error;
    } cases[] = {
        {"\x04\x01\x00\x50", "invalid token"},
        {"GET  / HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET / HTTP/2.0\r\n\r\n", "invalid HTTP version"},
        {"GET / HTTP/1.1\rX", "invalid HTTP version"},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nA: x\r\n\rX", "invalid new line"},
        {many, "too many headers"},
    };
    for (const auto& c : cases) {
        auto r = parse_http_head(bytes(c.req));
        EXPECT_EQ(r.status, HeadStatus::Malformed) << c.req;
        EXPECT_EQ(r.error, c.error) << c.req;
    }
}

TEST(Base64Strict, AcceptsOnlyCanonicalPaddedText) {
    auto text = [](std::string_view s) -> std::optional<std::string> {
        auto d = base64_decode_strict(s);
        if (!d) return std::nullopt;
        return std::string(d->begin(), d->end());
    };
    EXPECT_EQ(text("dXNlcjpwYXNz"), "user:pass");
    EXPECT_EQ(text("YQ=="), "a");
    EXPECT_EQ(text("YWI="), "ab");
    EXPECT_EQ(text(""), "");
    for (auto bad : {"YQ", "YQ=", "YR==", "YWJ=", "Y===", "YQ==YQ==", "dXNl*jpw", "YQ=a"})
        EXPECT_FALSE(text(bad)) << bad;
}

TEST(BasicCredentials, FollowsTheSchemeStrictly) {
    UserList users = {{"user", "pa:ss"}};
    EXPECT_TRUE(basic_credentials_valid("Basic dXNlcjpwYTpzcw==", users));
    EXPECT_TRUE(basic_credentials_valid("Basic   dXNlcjpwYTpzcw==  ", users));
    for (auto bad : {"basic dXNlcjpwYTpzcw==", "Basic dXNlcjpwYTpzcw", "Basic dXNlcnBhc3M=", "Basic /w==",
                     "Basic dXNlcjpwYQ==", "Basic", "Bearer x"})
        EXPECT_FALSE(basic_credentials_valid(std::string_view(bad), users)) << bad;
    EXPECT_FALSE(basic_credentials_valid(std::nullopt, users));
    EXPECT_FALSE(basic_credentials_valid("Basic dXNlcjpwYTpzcw==", {}));
}

TEST(UsersContain, ComparesExactly) {
    UserList users = {{"a", "1"}, {"", ""}};
    EXPECT_TRUE(users_contain(users, "a", "1"));
    EXPECT_TRUE(users_contain(users, "", ""));
    EXPECT_FALSE(users_contain(users, "A", "1"));
    EXPECT_FALSE(users_contain(users, "a", "12"));
    EXPECT_FALSE(users_contain(users, "a", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

TEST(HttpTargets, ParseEachForm) {
    struct Case {
        const char* text;
        std::optional<TargetAddr> connect, absolute, host;
    };
    auto ok = [](const char* path) { return parse_connect_target(path); };
    EXPECT_EQ(ok("[2001:db8::1]:443").value(), sock("2001:db8::1", 443));
    EXPECT_EQ(ok("2001:db8::1:443").value(), dom("2001:db8::1", 443));
    EXPECT_EQ(ok(":443").value(), dom("", 443));
    EXPECT_EQ(ok("example.com:0").value(), dom("example.com", 0));
    EXPECT_EQ(ok("1.2.3.4:+80").value(), dom("1.2.3.4", 80));
    for (auto bad : {"example.com", "example.com:65536", "a:", "a:8x"})
        EXPECT_EQ(ok(bad).error().message(), std::string("Invalid target in CONNECT: ") + bad);

    EXPECT_EQ(parse_absolute_uri_target("http://example.com:8080/a"), dom("example.com", 8080));
    EXPECT_EQ(parse_absolute_uri_target("https://example.com/"), dom("example.com", 443));
    EXPECT_EQ(parse_absolute_uri_target("http://example.com:abc/"), dom("example.com:abc", 80));
    EXPECT_EQ(parse_absolute_uri_target("http://127.0.0.1:81"), sock("127.0.0.1", 81));
    EXPECT_EQ(parse_host_target("192.0.2.1"), dom("192.0.2.1", 80));
    EXPECT_EQ(parse_host_target("192.0.2.1:8080"), sock("192.0.2.1", 8080));
    EXPECT_EQ(parse_host_target("[::1]"), dom("[::1]", 80));
}

TEST(ForwardedRequest, AsksTheServerToCloseAndDropsProxyHeaders) {
    std::string_view req =
        "GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Authorization: Basic x\r\nconnection: keep-alive\r\n"
        "Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\nbody";
    auto head = parse_http_head(bytes(req)).head;
    auto out = forwarded_request(bytes(req), head);
    EXPECT_EQ(std::string(out.begin(), out.end()),
              "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nConnection: close\r\n\r\nbody");

    std::string_view bare = "GET http://a/ HTTP/1.0\n\n";
    auto out2 = forwarded_request(bytes(bare), parse_http_head(bytes(bare)).head);
    EXPECT_EQ(std::string(out2.begin(), out2.end()), "GET / HTTP/1.0\nHost: a\r\nConnection: close\r\n\n");
}

}  // namespace
}  // namespace korvane::proxy::codec
