/*
 * Runs both ends of the SOCKS5 handshake against in-memory streams. The helpers `server` and
 * `client` load a stream with everything the other side will say, run one handshake to its end,
 * and return what was written, the error text and how much input stayed unread. The peer's bytes
 * are fixed beforehand, so a test can hold several messages in one array and compare the replies
 * byte for byte. The last test needs no stream and checks how an outbound is built from its
 * configuration.
 */
#include "proxy/protocols/socks5/socks5_inbound.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "proxy/protocols/socks5/socks5_outbound.hpp"

namespace korvane::proxy {
namespace socks5_handshake_test {

namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;

struct Outcome {
    Bytes written;
    std::string error;  // empty on success
    std::optional<TargetAddr> target;
    // Input bytes the handshake did not consume, which belong to whatever runs over the connection
    // next.
    size_t left = 0;
    bool udp = false;
    std::optional<SocketAddr> named_source;
};

// Null `users` means that no authentication is asked for.
Outcome server(Bytes input, SharedUsers users) {
    return test::run_async([&](auto) -> boost::asio::awaitable<Outcome> {
        // Held here too: what a failed handshake wrote before it dropped the stream is still read.
        auto mem = std::make_shared<test::MemoryStream>(input, 1);
        auto* raw = mem.get();
        auto r = co_await socks5_server_handshake(std::make_unique<test::SharedMemoryStream>(mem), users,
                                                  {ip::make_address("127.0.0.1"), 5000},
                                                  SocketAddr{ip::make_address("127.0.0.1"), 1080});
        Outcome o;
        // Copied before the result is examined, so that the refusal sent by a failed handshake can
        // be compared too.
        o.written = raw->written;
        if (!r) {
            o.error = r.error().message();
            co_return o;
        }
        o.left = raw->remaining();
        if (auto* c = std::get_if<Socks5Connect>(&r.value())) o.target = c->target;
        if (auto* u = std::get_if<Socks5UdpAssociate>(&r.value())) {
            o.udp = true;
            o.named_source = u->named_source;
        }
        co_return o;
    });
}

TEST(Socks5ServerHandshake, RepliesByteForByte) {
    auto users = std::make_shared<const UserList>(UserList{{"u", "p"}});
    Bytes connect_v4 = {5, 1, 0, 1, 10, 0, 0, 1, 0, 80};
    auto with = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes connect_ok = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes input;
        bool auth;
        std::string error;
        Bytes written;  // every reply, in order: method choice, RFC 1929 status, request reply
    } cases[] = {
        {"no auth connect", with({5, 1, 0}, connect_v4), false, "", with({5, 0}, connect_ok)},
        {"auth offered 2 and 0", with({5, 2, 2, 0, 1, 1, 'u', 1, 'p'}, connect_v4), true, "",
         with({5, 2, 1, 0}, connect_ok)},
        {"version 4", {4, 1, 0, 80}, false, "Not SOCKS5 protocol", {}},
        {"only method 2 without users", {5, 1, 2}, false, "No acceptable methods", {5, 0xFF}},
        {"no methods", {5, 0}, false, "No acceptable methods", {5, 0xFF}},
        {"only method 0 with users", {5, 1, 0}, true, "No acceptable methods (auth required)", {5, 0xFF}},
        {"wrong password", {5, 1, 2, 1, 1, 'u', 1, 'x'}, true, "Authentication failed", {5, 2, 1, 1}},
        {"wrong username", {5, 1, 2, 1, 1, 'x', 1, 'p'}, true, "Authentication failed", {5, 2, 1, 1}},
        {"empty credentials", {5, 1, 2, 1, 0, 0}, true, "Authentication failed", {5, 2, 1, 1}},
        {"auth version", {5, 1, 2, 2}, true, "Unsupported auth version", {5, 2}},
        {"request version", {5, 1, 0, 4, 1, 0}, false, "Malformed SOCKS5 request", {5, 0}},
        {"bind", {5, 1, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}, false, "Unsupported command: 2",
         {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"cut greeting", {5}, false, "early eof", {}},
    };
    // Cases with an error compare the replies up to the point of failure: a wrong password still
    // shows the method choice {5, 2} before the status {1, 1}, while version 4 gets no answer at
    // all.
    for (const auto& c : cases) {
        auto o = server(c.input, c.auth ? users : nullptr);
        EXPECT_EQ(o.error, c.error) << c.name;
        EXPECT_EQ(o.written, c.written) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(o.target, TargetAddr::socket(ip::make_address("10.0.0.1"), 80)) << c.name;
        }
    }
}

TEST(Socks5ServerHandshake, WritesExactRepliesAndLeavesEarlyDataUnread) {
    // Greeting, request for a:80 and the first payload bytes arrive together. The handshake must
    // stop right behind the port, so the three bytes of "GET" are still in the stream.
    auto o = server({5, 1, 0, 5, 1, 0, 3, 1, 'a', 0, 80, 'G', 'E', 'T'}, nullptr);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.written, (Bytes{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(o.left, 3u);
    // Zero-length name and password are accepted here because the list holds exactly that user;
    // against a list with other users the same bytes are an authentication failure.
    auto auth = server({5, 1, 2, 1, 0, 0, 5, 1, 0, 1, 1, 1, 1, 1, 0, 1},
                       std::make_shared<const UserList>(UserList{{"", ""}}));
    ASSERT_EQ(auth.error, "");
    EXPECT_EQ(auth.written, (Bytes{5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(Socks5ServerHandshake, UdpAssociateKeepsTheSourceTheClientNamed) {
    // Builds a greeting without auth followed by a UDP associate request. The port goes high byte
    // first: 5000 is 0x1388 and becomes 0x13, 0x88.
    auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
        return Bytes{5, 1, 0, 5, 3, 0, 1, a, b, c, d, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    };
    Bytes v6_any = {5, 1, 0, 5, 3, 0, 4};
    v6_any.resize(v6_any.size() + 16, 0);
    v6_any.insert(v6_any.end(), {0x13, 0x88});
    Bytes v6_mapped = {5, 1, 0, 5, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0x13, 0x88};
    const SocketAddr loopback_5000{ip::make_address("127.0.0.1"), 5000};
    struct Case {
        const char* name;
        Bytes input;
        // Set only when the client gave both a concrete IP address and a nonzero port. Anything
        // less is no error: the associate succeeds and names no source.
        std::optional<SocketAddr> named;
    } cases[] = {
        {"address and port", v4(127, 0, 0, 1, 5000), loopback_5000},
        {"IPv4 in IPv6", v6_mapped, loopback_5000},
        {"0.0.0.0:0", v4(0, 0, 0, 0, 0), std::nullopt},
        {"a port on 0.0.0.0", v4(0, 0, 0, 0, 5000), std::nullopt},
        {"a port on ::", v6_any, std::nullopt},
        {"an address with port 0", v4(127, 0, 0, 1, 0), std::nullopt},
        {"a name", {5, 1, 0, 5, 3, 0, 3, 1, 'a', 0x13, 0x88}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = server(c.input, nullptr);
        ASSERT_EQ(o.error, "") << c.name;
        EXPECT_TRUE(o.udp) << c.name;
        EXPECT_EQ(o.named_source, c.named) << c.name;
    }
}

struct ClientOutcome {
    Bytes written;
    std::string error;
    size_t left = 0;
};

// `server_says` is the proxy's whole side of the talk, and no `creds` means that the client offers
// method 0 alone.
ClientOutcome client(Bytes server_says, std::optional<Socks5Outbound::Credentials> creds, TargetAddr target) {
    Socks5Outbound out(OutboundSettings{"up", std::nullopt, std::nullopt, std::chrono::seconds(30)},
                       TargetAddr::socket(ip::make_address("127.0.0.1"), 1), std::move(creds));
    return test::run_async([&](auto) -> boost::asio::awaitable<ClientOutcome> {
        auto mem = std::make_unique<test::MemoryStream>(server_says, 1);
        auto* raw = mem.get();
        ClientOutcome o;
        auto r = co_await socks5_client_connect(std::move(mem), target, out);
        // The stream was moved into the call, so after a failure it may be gone. `raw` is read
        // only on success, while `r` is still in scope; an Outcome with an error therefore has
        // empty `written`.
        if (!r) {
            o.error = r.error().message();
            co_return o;
        }
        o.written = raw->written;
        o.left = raw->remaining();
        co_return o;
    });
}

TEST(Socks5ClientConnect, NegotiatesAndReportsEachFailure) {
    auto t = TargetAddr::domain("a", 80).value();
    Socks5Outbound::Credentials creds{"u", "p"};
    // A success reply with a bound name of two bytes and port 1, so the client must cope with an
    // address type other than the one it asked for.
    Bytes ok_reply = {5, 0, 0, 3, 2, 'b', 'c', 0, 1};
    auto with = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Two of the successes are lenient ones: an auth reply with version byte 5 passes because its
    // status is 0, and a connect reply that ends after {5, 0, 0} passes without a bound address.
    struct Case {
        Bytes server;
        bool creds;
        std::string error;
    } cases[] = {
        {with({5, 0}, ok_reply), false, ""},
        {with({5, 2, 5, 0}, ok_reply), true, ""},
        {with({5, 0}, {5, 0, 0}), false, ""},
        {{4, 0}, false, "SOCKS5 proxy handshake failed: invalid version 4"},
        {{5, 0xFF}, true, "SOCKS5 proxy handshake failed: unsupported method 255"},
        {{5, 2}, false, "SOCKS5 proxy requested auth but no credentials provided"},
        {{5, 2, 1, 1}, true, "SOCKS5 authentication failed"},
        {{5, 0, 4, 0, 0}, false, "Invalid SOCKS5 reply version"},
        {{5, 0, 5, 5, 0}, false, "SOCKS5 proxy connect failed: error code 5"},
        {{5}, false, std::string(kUnexpectedEof)},
    };
    for (const auto& c : cases) {
        auto o = client(c.server, c.creds ? std::optional(creds) : std::nullopt, t);
        EXPECT_EQ(o.error, c.error);
    }
}

// The reply ends with the name "x" and port 1, so the single byte 'P' behind it must stay unread
// for the caller.
TEST(Socks5ClientConnect, SendsExactBytesAndKeepsPayloadBehindTheReply) {
    auto o = client({5, 2, 1, 0, 5, 0, 0, 3, 1, 'x', 0, 1, 'P'}, Socks5Outbound::Credentials{"u", "p"},
                    TargetAddr::socket(ip::make_address("::1"), 443));
    ASSERT_EQ(o.error, "");
    // Offer of methods 0 and 2, then the credentials, then a connect request of type 4. The lines
    // below add ::1 as fifteen zeros and a 1, and port 443 as 0x01, 0xBB.
    Bytes want = {5, 2, 0, 2, 1, 1, 'u', 1, 'p', 5, 1, 0, 4};
    want.insert(want.end(), 15, 0);
    want.insert(want.end(), {1, 1, 0xBB});
    EXPECT_EQ(o.written, want);
    EXPECT_EQ(o.left, 1u);
}

// One configuration is completed step by step, and each expected message shows which check comes
// next: address, port, then the credential lengths. The lengths are checked only once both name
// and password are set.
TEST(Socks5Outbound, RefusesOverlongCredentialsWhenBuilt) {
    config::OutboundConfig cfg;
    cfg.type = "socks5";
    OutboundRegistry reg;
    EXPECT_EQ(Socks5Outbound::create("up", cfg, reg).error().message(), "socks5 outbound 'up' requires address");
    cfg.address = "127.0.0.1";
    EXPECT_EQ(Socks5Outbound::create("up", cfg, reg).error().message(), "socks5 outbound 'up' requires port");
    cfg.port = 1080;
    cfg.username = std::string(256, 'u');
    EXPECT_TRUE(Socks5Outbound::create("up", cfg, reg).ok());  // without a password nothing is sent
    cfg.password = "p";
    EXPECT_EQ(Socks5Outbound::create("up", cfg, reg).error().message(),
              "socks5 outbound 'up' username or password longer than 255 bytes");
    cfg.username = "u";
    EXPECT_TRUE(Socks5Outbound::create("up", cfg, reg).ok());
}

}  // namespace socks5_handshake_test
}  // namespace korvane::proxy
