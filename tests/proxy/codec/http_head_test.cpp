/*
 * Checks the HTTP/1 head code from parsing to rewriting: request and response heads are parsed
 * whole and in growing prefixes, then login and destination are read out of header values and
 * targets. The last two tests pass a parsed head, together with the bytes it came from, to the
 * functions that write the head sent on to the server or back to the client. Most tests are tables
 * of input and exact expected output, so a change in accepted syntax or in line endings shows up
 * here.
 */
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
    // The length runs through the blank line and stops before the body, here the 4 bytes of BODY.
    EXPECT_EQ(r.head.length, req.size() - 4);
    // The lookup ignores case: host finds Host.
    EXPECT_EQ(find_header(r.head, "host")->value, "a");
}

TEST(HttpHead, EveryPrefixOfAValidHeadIsIncomplete) {
    // The request line ends in a bare newline and the rest in \r\n; both endings are accepted
    // within one head. The loop starts at 0, so empty input counts as incomplete too.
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

TEST(HttpHead, ReadsAResponseHeadAsItArrives) {
    struct Case {
        std::string_view head;
        unsigned status;            // 0: malformed
        std::string_view reason{};  // the failure's
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 200},
        {"HTTP/1.0 404 Not Found\n\n", 404},
        {"HTTP/1.1 204\r\n\r\n", 204},
        {"HTTP/1.1 100 \r\n\r\n", 100},
        {"HTTP/2 200 OK\r\n\r\n", 0, "invalid status line"},
        {"HTTP/1.1 20 OK\r\n\r\n", 0, "invalid status line"},
        {"HTTP/1.1 2000 OK\r\n\r\n", 0, "invalid status line"},
        {"HTTP/1.1 200 O\x01K\r\n\r\n", 0, "invalid status line"},
        {"GET / HTTP/1.1\r\n\r\n", 0, "invalid status line"},
        {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", 0, "invalid header name"},
    };
    for (const auto& c : cases) {
        // The kind makes the parser expect a status line first, so a request line such as GET /
        // HTTP/1.1 fails as an invalid status line.
        HttpHeadParser whole(kMaxResponseHeaders, HeadKind::Response);
        auto r = whole.feed(bytes(c.head));
        if (c.status == 0) {
            EXPECT_EQ(r.status, HeadStatus::Malformed) << c.head;
            EXPECT_EQ(r.error, c.reason) << c.head;
            continue;
        }
        ASSERT_EQ(r.status, HeadStatus::Complete) << c.head;
        EXPECT_EQ(r.head.status, c.status) << c.head;
        EXPECT_EQ(r.head.length, c.head.size()) << c.head;
        // Byte by byte: incomplete until the last one, then the same head.
        HttpHeadParser trickled(kMaxResponseHeaders, HeadKind::Response);
        // One parser sees the prefixes in growing order, each from the first byte of the head,
        // since it carries on from where the previous call stopped.
        for (size_t n = 1; n < c.head.size(); ++n)
            ASSERT_EQ(trickled.feed(bytes(c.head.substr(0, n))).status, HeadStatus::Incomplete) << c.head << n;
        auto last = trickled.feed(bytes(c.head));
        EXPECT_EQ(last.head.status, c.status) << c.head;
        EXPECT_EQ(last.head.length, c.head.size()) << c.head;
    }
}

TEST(BasicCredentials, FollowsTheSchemeStrictly) {
    struct Case {
        std::optional<std::string_view> value;
        // A pair of empty strings is still a login and differs from none.
        std::optional<std::pair<std::string, std::string>> login;  // none: refused
    };
    // The name ends at the first colon, so pa:ss keeps its own. The scheme's case and the =
    // padding have to be exact, while extra spaces around the credentials are passed over.
    const Case cases[] = {
        {"Basic dXNlcjpwYTpzcw==", std::pair{"user", "pa:ss"}},
        {"Basic   dXNlcjpwYTpzcw==  ", std::pair{"user", "pa:ss"}},
        {"Basic Og==", std::pair{"", ""}},
        {"basic dXNlcjpwYTpzcw==", std::nullopt},
        {"Basic dXNlcjpwYTpzcw", std::nullopt},
        {"Basic dXNlcnBhc3M=", std::nullopt},  // no colon
        {"Basic /w==", std::nullopt},          // not UTF-8
        {"Basic", std::nullopt},
        {"Bearer x", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = basic_credentials(c.value);
        std::optional<std::pair<std::string, std::string>> login;
        if (got) login = std::pair{got->username, got->password};
        EXPECT_EQ(login, c.login) << c.value.value_or("(none)");
    }
}

TEST(HttpTargets, ParseEachForm) {
    struct Case {
        const char* text;
        std::optional<TargetAddr> connect, absolute, host;
    };
    auto ok = [](const char* path) { return parse_connect_target(path); };
    // Brackets make an IPv6 literal a socket address. Without them the text is split at the last
    // colon, so 2001:db8::1 becomes a domain with port 443.
    EXPECT_EQ(ok("[2001:db8::1]:443").value(), sock("2001:db8::1", 443));
    EXPECT_EQ(ok("2001:db8::1:443").value(), dom("2001:db8::1", 443));
    EXPECT_EQ(ok(":443").value(), dom("", 443));
    EXPECT_EQ(ok("example.com:0").value(), dom("example.com", 0));
    EXPECT_EQ(ok("1.2.3.4:+80").value(), dom("1.2.3.4", 80));
    // A missing colon, a port one above the 16-bit limit, an empty port and a trailing letter are
    // refused, and the message quotes the whole target.
    for (auto bad : {"example.com", "example.com:65536", "a:", "a:8x"})
        EXPECT_EQ(ok(bad).error().message(), std::string("Invalid target in CONNECT: ") + bad);

    EXPECT_EQ(parse_absolute_uri_target("http://example.com:8080/a"), dom("example.com", 8080));
    EXPECT_EQ(parse_absolute_uri_target("https://example.com/"), dom("example.com", 443));
    // A port that is no number is not cut off: the whole of example.com:abc becomes the host, with
    // the scheme's default port 80.
    EXPECT_EQ(parse_absolute_uri_target("http://example.com:abc/"), dom("example.com:abc", 80));
    EXPECT_EQ(parse_absolute_uri_target("http://127.0.0.1:81"), sock("127.0.0.1", 81));
    // The authority ends at the ?, so the :1 after it is no port.
    EXPECT_EQ(parse_absolute_uri_target("http://a?b:1/"), dom("a", 80));

    // A target's userinfo names no site: it is neither the name looked up nor any part of it.
    struct UserInfo {
        // Userinfo ends at the last @ of the authority, so a@b:c@[::1]:82 leaves [::1]:82. An @
        // after the first /, ? or # lies past the authority and cuts nothing.
        const char* target;
        TargetAddr want;
    } userinfo[] = {
        {"http://user:pw@example.com/", dom("example.com", 80)},
        {"https://user:pw@example.com:8443/a", dom("example.com", 8443)},
        {"http://u@127.0.0.1:81/", sock("127.0.0.1", 81)},
        {"http://a@b:c@[::1]:82", sock("::1", 82)},
        {"http://@example.com", dom("example.com", 80)},
        {"http://example.com/a@b.com/", dom("example.com", 80)},
        {"http://example.com?@b.com/", dom("example.com", 80)},
        {"http://example.com#@b.com/", dom("example.com", 80)},
    };
    for (const auto& c : userinfo) EXPECT_EQ(parse_absolute_uri_target(c.target), c.want) << c.target;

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
    // With no Host header in the request, one is made from the target. The request's own bare
    // newlines are kept while the two added lines end in \r\n, so the endings mix.
    EXPECT_EQ(std::string(out2.begin(), out2.end()), "GET / HTTP/1.0\nHost: a\r\nConnection: close\r\n\n");

    // The Host line made from the target names the site the target is routed to, and nothing more.
    std::string_view hidden = "GET http://u:pw@a:81?@b/ HTTP/1.0\r\n\r\n";
    auto out3 = forwarded_request(bytes(hidden), parse_http_head(bytes(hidden)).head);
    // The authority a:81 ends at the ?, so @b/ belongs to the query, which gets a slash in front;
    // u:pw@ reaches neither line.
    EXPECT_EQ(std::string(out3.begin(), out3.end()), "GET /?@b/ HTTP/1.0\r\nHost: a:81\r\nConnection: close\r\n\r\n");
}

TEST(ClosingResponseHead, TellsTheClientToCloseWhateverTheOriginSaid) {
    struct Case {
        std::string_view head;
        std::string want;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 204 No Content\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.0 200 OK\nproxy-connection: keep-alive\nX: y\n\n",
         "HTTP/1.0 200 OK\nX: y\nConnection: close\r\nProxy-Connection: close\r\n\n"},
    };
    for (const auto& c : cases) {
        HttpHeadParser parser(kMaxResponseHeaders, HeadKind::Response);
        auto parsed = parser.feed(bytes(c.head));
        ASSERT_EQ(parsed.status, HeadStatus::Complete) << c.head;
        // The result holds the head alone: the hi after the blank line is not in it, whereas
        // forwarded_request carries the body bytes along.
        auto out = closing_response_head(bytes(c.head), parsed.head);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.head;
    }
    EXPECT_TRUE(is_interim_status(100));
    EXPECT_TRUE(is_interim_status(103));
    // 101 is final: after it the connection changes protocol, and no further response head follows
    // for that request.
    EXPECT_FALSE(is_interim_status(101));
    EXPECT_FALSE(is_interim_status(200));
}

}  // namespace
}  // namespace korvane::proxy::codec
