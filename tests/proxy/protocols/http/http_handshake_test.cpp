/*
 * Runs the HTTP proxy handshake over an in-memory stream and compares what it answers to the
 * client, which target it picks and which bytes it hands on for the server. The tests go through
 * one helper, which feeds a text in reads of a chosen size and flattens the result into a plain
 * struct. CONNECT requests are answered at once, while plain requests are rewritten and left for
 * the server to answer. The last test stands apart: it checks how inbound settings are built from
 * a config.
 */
#include "proxy/protocols/http/http_inbound.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace korvane::proxy {
namespace http_handshake_test {

// One of three ends: error is set, no_request is set, or target and replay are filled in. An empty
// error alone therefore does not prove that a request was accepted.
struct Outcome {
    std::string written;
    std::string error;  // empty: success or no request
    bool no_request = false;
    std::optional<TargetAddr> target;
    // Bytes to send to the target first: the rewritten request with its body, or for CONNECT
    // whatever came behind the head.
    std::string replay;
};

// Null users means no login is asked for. The small default chunk makes most heads arrive in
// several reads; tests that need a body or a second request in the same read pass a large one.
Outcome handshake(std::string input, SharedUsers users = nullptr, size_t chunk = 7,
                  std::optional<SocketAddr> arrived_at = std::nullopt) {
    return test::run_async([&](auto) -> boost::asio::awaitable<Outcome> {
        // The handshake takes ownership of a stream, so it gets a wrapper sharing this one.
        // Holding mem here keeps raw valid for reading the written bytes after the wrapper is
        // gone.
        auto mem = std::make_shared<test::MemoryStream>(std::vector<uint8_t>(input.begin(), input.end()), chunk);
        auto* raw = mem.get();
        Outcome o;
        // New for each call, so failed logins in one case cannot carry over into the next.
        net::LoginGate no_gate;
        auto r = co_await http_proxy_handshake(std::make_unique<test::SharedMemoryStream>(mem), users, no_gate,
                                               arrived_at);
        // A failed handshake may still have answered the client, as a refused login does, so the
        // written bytes are collected here too.
        if (!r) {
            o.error = r.error().message();
            o.written.assign(raw->written.begin(), raw->written.end());
            co_return o;
        }
        // Success without a value: the input ended before a whole head arrived. The written bytes
        // are not copied on this path.
        if (!r.value()) {
            o.no_request = true;
            co_return o;
        }
        o.written.assign(raw->written.begin(), raw->written.end());
        o.target = r.value()->target;
        o.replay.assign(r.value()->replay.begin(), r.value()->replay.end());
        co_return o;
    });
}

TEST(HttpProxyHandshake, ConnectAnswersAndKeepsEarlyData) {
    // The head is 45 bytes and three more follow. In reads of 7, the seventh brings the end of the
    // head together with those three, which must come back in replay and not be lost.
    auto o = handshake("CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\x01");
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.written, kHttpTunnelEstablished);
    EXPECT_EQ(o.target, TargetAddr::domain("example.com", 443).value());
    EXPECT_EQ(o.replay, "\x16\x03\x01");
}

// A page's <img src=http://127.0.0.1:PORT/> sent to the proxy at that address: refused before
// anything is answered or dialled. Another port, or another address, is an ordinary target.
TEST(HttpProxyHandshake, TheAddressTheConnectionArrivedAtIsNoTarget) {
    const auto self = SocketAddr::parse("127.0.0.1:8080");
    struct Case {
        std::string head;
        bool refused;
    } cases[] = {
        {"GET /img.png HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", true},
        {"GET http://127.0.0.1:8080/img.png HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"CONNECT 127.0.0.1:8080 HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"CONNECT [::ffff:127.0.0.1]:8080 HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n", false},
        {"CONNECT 127.0.0.2:8080 HTTP/1.1\r\nHost: x\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        auto o = handshake(c.head, nullptr, 7, self);
        if (c.refused) {
            EXPECT_EQ(o.error, "Invalid HTTP request: the target is this proxy itself") << c.head;
            EXPECT_EQ(o.written, "") << c.head;
        } else {
            // The written bytes are not compared here because they differ by method: an accepted
            // CONNECT is answered, an accepted GET is not.
            EXPECT_EQ(o.error, "") << c.head;
        }
    }
}

TEST(HttpProxyHandshake, PlainRequestIsForwardedForOneRequestOnly) {
    // One byte per read. The Host is accepted here because no arrival address is passed, so there
    // is nothing to compare it with.
    auto o = handshake("GET /a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: keep-alive\r\n\r\n", nullptr, 1);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.written, "");
    EXPECT_EQ(o.target, TargetAddr::parse("127.0.0.1:8080").value());
    EXPECT_EQ(o.replay, "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
}

// A request pipelined behind the first arrives in the same read: it is for another origin, and
// none of it is passed on with the first.
TEST(HttpProxyHandshake, APipelinedRequestIsNotPassedOnWithTheFirst) {
    const std::string second = "GET http://other.test/ HTTP/1.1\r\nHost: other.test\r\nCookie: s=1\r\n\r\n";
    struct Case {
        std::string first;
        std::string forwarded;
    } cases[] = {
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nabc",
         "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
        {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // 4096 bytes hold both requests, so one read brings them together. The first must be cut
        // at its own end: after the blank line, after the 3 bytes of Content-Length, or after the
        // zero-size chunk.
        auto o = handshake(c.first + second, nullptr, 4096);
        ASSERT_EQ(o.error, "") << c.first;
        EXPECT_EQ(o.target, TargetAddr::domain("a.test", 80).value()) << c.first;
        EXPECT_EQ(o.replay, c.forwarded) << c.first;
    }
    // With two different lengths the end of the body cannot be determined, so the request is
    // refused instead of guessed at.
    auto unframed = handshake("POST http://a.test/ HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\n", nullptr, 4096);
    EXPECT_EQ(unframed.error, "Invalid HTTP request: invalid Content-Length");
}

TEST(HttpProxyHandshake, FailuresAndTheirAnswers) {
    auto users = std::make_shared<const UserList>(UserList{{"u", "p"}});
    struct Case {
        std::string input;
        bool auth;
        std::string error;
        // Only login failures are answered by the handshake, with the same text for missing and
        // for wrong credentials.
        std::string written;
    } cases[] = {
        {"CONNECT example.com HTTP/1.1\r\n\r\n", false, "Invalid target in CONNECT: example.com", ""},
        {"GET / HTTP/1.1\r\n\r\n", false, "No Host header or absolute URI", ""},
        {"connect a:1 HTTP/1.1\r\n\r\n", false, "No Host header or absolute URI", ""},
        {"\x04\x01\x00\x50", false, "Invalid HTTP request: invalid token", ""},
        {"CONNECT a:1 HTTP/1.1\r\n\r\n", true, "Authentication failed", std::string(kHttpAuthRequired)},
        {"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic dTpx\r\n\r\n", true, "Authentication failed",
         std::string(kHttpAuthRequired)},
        {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), false, "Request head too large", ""},
    };
    for (const auto& c : cases) {
        // The oversized input is about 70,000 bytes with no blank line, so it takes many reads and
        // must hit the size limit before the input runs out.
        auto o = handshake(c.input, c.auth ? users : nullptr, 4096);
        // Cut to 40 characters so that a failure does not print the oversized head.
        EXPECT_EQ(o.error, c.error) << c.input.substr(0, 40);
        EXPECT_EQ(o.written, c.written) << c.input.substr(0, 40);
    }
    // The cases above compare with the constant itself, so a change to its text would pass them;
    // the length is pinned here.
    EXPECT_EQ(kHttpAuthRequired.size(), 106u);
    // A head cut short, or no bytes at all, is not an error: the client left without asking for
    // anything.
    EXPECT_TRUE(handshake("GET / HTTP/1.1\r\nHo").no_request);
    EXPECT_TRUE(handshake("").no_request);
}

TEST(HttpProxyHandshake, ValidCredentialsPassAndAreNotForwarded) {
    auto users = std::make_shared<const UserList>(UserList{{"u", "p"}});
    // The header name is in lower case to show that it is matched, and removed, whatever its case.
    auto o = handshake("GET http://h/ HTTP/1.1\r\nproxy-authorization: Basic dTpw\r\nHost: h\r\n\r\n", users);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.replay, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
}

TEST(HttpProxyHandshake, PlainRequestReachesTheServerInOriginForm) {
    struct Case {
        std::string input;
        std::string target;
        // Proxy-Connection and Keep-Alive are dropped and Connection: close is added last. An
        // absolute URI without a path becomes "/", except for OPTIONS, where it becomes "*".
        std::string forwarded;
    } cases[] = {
        {"GET http://127.0.0.1:8000/file?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: curl\r\n"
         "Proxy-Connection: Keep-Alive\r\n\r\n",
         "127.0.0.1:8000", "GET /file?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: curl\r\nConnection: close\r\n\r\n"},
        {"GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com:80",
         "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"},
        // An HTTP/1.0 client may name the site only in the target: the server still learns it.
        {"GET http://example.com:81/a HTTP/1.0\r\n\r\n", "example.com:81",
         "GET /a HTTP/1.0\r\nHost: example.com:81\r\nConnection: close\r\n\r\n"},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "h:80", "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
        {"OPTIONS http://h HTTP/1.1\r\nHost: h\r\n\r\n", "h:80",
         "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
        {"POST https://h:8443/up HTTP/1.1\r\nHost: h:8443\r\nKeep-Alive: 5\r\nContent-Length: 2\r\n\r\nab",
         "h:8443", "POST /up HTTP/1.1\r\nHost: h:8443\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab"},
        {"GET /a HTTP/1.1\r\nHost: h:9\r\n\r\n", "h:9", "GET /a HTTP/1.1\r\nHost: h:9\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto o = handshake(c.input, nullptr, 4096);  // one read: a body comes along whole
        ASSERT_EQ(o.error, "") << c.input;
        EXPECT_EQ(o.written, "") << c.input;
        // Needed before the dereference below: a no_request outcome also has an empty error.
        ASSERT_TRUE(o.target) << c.input;
        EXPECT_EQ(o.target->to_string(), c.target) << c.input;
        EXPECT_EQ(o.replay, c.forwarded) << c.input;
    }
}

TEST(HttpProxyHandshake, AHeadSplitAcrossReadsGivesWhatOneReadGives) {
    auto users = std::make_shared<const UserList>(UserList{{"u", "p"}});
    // Heads alone: bytes behind a head are passed on as far as they had arrived.
    const std::string inputs[] = {
        "GET http://h:8080/x HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nHost: h:8080\r\n\r\n",
        "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
        "CONNECT h:443 HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
    };
    for (const auto& input : inputs) {
        // Larger than any of the inputs, so this is the single-read result the split runs are
        // measured against.
        auto whole = handshake(input, users, 1 << 20);
        // The sizes put the read boundaries in different places, inside names, values and line
        // ends. Failing heads are included, so the error text must not depend on the split either.
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{11}, size_t{29}}) {
            auto split = handshake(input, users, chunk);
            EXPECT_EQ(split.error, whole.error) << input << " in reads of " << chunk;
            EXPECT_EQ(split.written, whole.written) << input << " in reads of " << chunk;
            EXPECT_EQ(split.target, whole.target) << input << " in reads of " << chunk;
            EXPECT_EQ(split.replay, whole.replay) << input << " in reads of " << chunk;
        }
    }
}

TEST(InboundSettings, ReadsAddressUsersAndTimeout) {
    config::InboundConfig cfg;
    // Reads cfg by reference, so each call sees the fields set so far. The steps build on each
    // other: each one removes the cause of the previous error.
    auto settings = [&] { return inbound_settings("http", cfg); };
    EXPECT_EQ(settings().error().message(), "Required address");
    cfg.address = "::";
    EXPECT_EQ(settings().error().message(), "Required port");
    cfg.port = 1080;
    // With a port present, the bare IPv6 address is still rejected; it needs its brackets.
    EXPECT_EQ(settings().error().message(), "failed to parse SocketAddr");
    cfg.address = "[::]";
    auto s = settings().value();
    // No username or password gives null users, which the handshake takes as no login required.
    EXPECT_FALSE(s.users);
    EXPECT_EQ(s.idle_timeout, std::chrono::seconds(30));
    // Empty texts are a login all the same.
    cfg.username = "";
    cfg.password = "";
    cfg.idle_timeout = 5;
    s = settings().value();
    ASSERT_TRUE(s.users);
    EXPECT_EQ(*s.users, (UserList{{"", ""}}));
    EXPECT_EQ(s.idle_timeout, std::chrono::seconds(5));
}

}  // namespace http_handshake_test
}  // namespace korvane::proxy
