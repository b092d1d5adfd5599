/*
 * Tests the steps that turn a URL text into the head of an HTTP request. parse_fetch_url
 * normalises the text, fetch_target derives host, port, TLS flag and request target from the
 * result, and build_request_head writes these out with the header fields. resolve_location covers
 * redirects by resolving a Location value against the URL that sent it. Failures come back as
 * error values whose texts are compared too.
 */
#include "utils/fetch_request.hpp"

#include <gtest/gtest.h>

namespace korvane::utils {
namespace {

// Gives the normalised URL or, on failure, the error text, so good and bad inputs fit in one
// table.
std::string serialised(std::string_view text) {
    auto u = parse_fetch_url(text);
    return u ? std::string(u->buffer()) : u.error().one_line();
}

TEST(FetchUrl, TakesTheBrowserForm) {
    // A port goes when it is the default of its own scheme: 443 is dropped for https, while 80 is
    // kept there. Ports compare as numbers, so 0080 equals 80, and 65536 is one above the largest
    // port. Outer blanks are trimmed and tabs inside removed; gopher gets no added slash.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"HTTP://Example.ORG", "http://example.org/"},
        {"https://example.org:443/a", "https://example.org/a"},
        {"http://example.org:80", "http://example.org/"},
        {"ftp://h:21/f", "ftp://h/f"},
        {"wss://h:443", "wss://h/"},
        {"http://h:0080/x", "http://h/x"},
        {"http://h:8080/x", "http://h:8080/x"},
        {"http://h:/x", "http://h/x"},
        {"https://h:80/", "https://h:80/"},
        {"  http://h/a\tb\n  ", "http://h/ab"},
        {"gopher://h", "gopher://h"},
        {"http://[::1]:8443/", "http://[::1]:8443/"},
        {"http://h:65536/", "Invalid URL: invalid port"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialised(c.in), c.out) << c.in;
    auto bad = parse_fetch_url("not a url");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid URL");
    EXPECT_EQ(bad.error().causes().size(), 1u);
}

TEST(FetchUrl, TargetNamesPathQueryAndPortButNeverTheFragment) {
    // The host field names the port when it differs from the scheme's default, so https on 8443
    // gives "h:8443" but on 443 just "h". User and password appear in neither output, an empty
    // query keeps its question mark, and wss gets port 443 with the tls flag off. A scheme without
    // a known default works as long as the URL names a port.
    struct Case {
        std::string_view url;
        std::string host;
        uint16_t port;
        bool tls;
        std::string target, host_field;
    } cases[] = {
        {"http://h/p/q?x=1#frag", "h", 80, false, "/p/q?x=1", "h"},
        {"http://user:pw@h/p?", "h", 80, false, "/p?", "h"},
        {"https://h:8443", "h", 8443, true, "/", "h:8443"},
        {"https://1.2.3.4/", "1.2.3.4", 443, true, "/", "1.2.3.4"},
        {"http://[::1]:81/", "[::1]", 81, false, "/", "[::1]:81"},
        {"ws://h/", "h", 80, false, "/", "h"},
        {"wss://h/", "h", 443, false, "/", "h"},
        {"ftp://h/", "h", 21, false, "/", "h"},
        {"other://h:99/x", "h", 99, false, "/x", "h:99"},
    };
    for (const auto& c : cases) {
        auto u = parse_fetch_url(c.url);
        ASSERT_TRUE(u) << c.url;
        auto t = fetch_target(*u);
        ASSERT_TRUE(t) << c.url << ": " << t.error().one_line();
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->tls, c.tls) << c.url;
        EXPECT_EQ(t->request_target, c.target) << c.url;
        EXPECT_EQ(t->host_field, c.host_field) << c.url;
    }
    for (auto [url, msg] : {std::pair{"other://h/x", "URL missing known port"},
                            std::pair{"mailto:someone@h", "URL missing host"},
                            std::pair{"file:///etc/hosts", "URL missing host"}}) {
        // These URLs parse, or value() would throw; it is fetch_target that refuses them.
        auto t = fetch_target(parse_fetch_url(url).value());
        ASSERT_FALSE(t) << url;
        EXPECT_EQ(t.error().one_line(), msg) << url;
    }
}

TEST(FetchUrl, LocationResolvesAgainstTheRedirectingUrl) {
    auto base = parse_fetch_url("https://h:8443/dir/page?q=1").value();
    // A relative "next" replaces the last segment "page", "../up" also drops "dir", and "?z" keeps
    // the whole path. "//other.org/x" takes over the scheme alone, so port 8443 does not carry
    // across to the other host.
    struct Case {
        std::string_view location, out;
    } cases[] = {
        {"/next", "https://h:8443/next"},
        {"next", "https://h:8443/dir/next"},
        {"../up", "https://h:8443/up"},
        {"?z", "https://h:8443/dir/page?z"},
        {"//other.org/x", "https://other.org/x"},
        {"http://plain.org:80/y", "http://plain.org/y"},
        {"\t/tab", "https://h:8443/tab"},
    };
    for (const auto& c : cases) {
        auto r = resolve_location(base, c.location);
        ASSERT_TRUE(r) << c.location;
        EXPECT_EQ(r->buffer(), c.out) << c.location;
    }
    // The message differs from that of a plain parse, which tells a bad redirect from a bad
    // starting URL.
    auto bad = resolve_location(base, "http://h:99999/");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().one_line(), "Invalid redirect URL: invalid port");
}

// Space and tab pass as well; bytes above 0x7e and line breaks do not.
TEST(FetchUrl, LocationValueMustBeVisibleAscii) {
    EXPECT_TRUE(is_valid_location("/a b\tc~"));
    EXPECT_FALSE(is_valid_location("/caf\xc3\xa9"));
    EXPECT_FALSE(is_valid_location("/a\x7f"));
    EXPECT_FALSE(is_valid_location("/a\r\n"));
}

TEST(RequestHead, FixedFieldsInOrderThenExtras) {
    auto t = fetch_target(parse_fetch_url("https://dns.test:8443/dns-query").value());
    ASSERT_TRUE(t);
    // Accept is also among the fixed fields: both values are sent, the extra one right after the
    // fixed one, while Content-Type goes to the end. Names are written in lower case.
    HeaderMap extra = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
    auto head = build_request_head("POST", *t, kDefaultUserAgent, 29, &extra);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head,
              "POST /dns-query HTTP/1.1\r\n"
              "host: dns.test:8443\r\n"
              "user-agent: clash/sing-box/0.1\r\n"
              "accept: */*\r\n"
              "accept: application/dns-message\r\n"
              "accept-encoding: identity\r\n"
              "connection: close\r\n"
              "content-length: 29\r\n"
              "content-type: application/dns-message\r\n"
              "\r\n");
    // A length of 0 is still written out, even for GET, and the extra headers may be null.
    auto get = build_request_head("GET", fetch_target(parse_fetch_url("http://h/").value()).value(), "ua", 0, nullptr);
    ASSERT_TRUE(get);
    EXPECT_NE(get->find("content-length: 0\r\n"), std::string::npos);
}

TEST(RequestHead, RefusesWhatHttpRefuses) {
    auto t = fetch_target(parse_fetch_url("http://h/").value()).value();
    HeaderMap bad_name = {{"bad name", "v"}};
    // A line break inside a value would end the field and start another, so the head is refused as
    // a whole.
    HeaderMap bad_value = {{"x-a", "v\r\nx-injected: 1"}};
    EXPECT_EQ(build_request_head("GET", t, "ua", 0, &bad_name).error().message(), "invalid HTTP header name");
    EXPECT_EQ(build_request_head("GET", t, "ua", 0, &bad_value).error().message(), "invalid HTTP header value");
    // The space would split the method in two on the request line.
    EXPECT_EQ(build_request_head("GE T", t, "ua", 0, nullptr).error().message(), "invalid HTTP method");
}

}  // namespace
}  // namespace korvane::utils
