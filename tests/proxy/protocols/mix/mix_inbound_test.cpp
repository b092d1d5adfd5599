#include "proxy/protocols/mix/mix_inbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/task_end.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/router/router.hpp"
#include "proxy/router/route_test_util.hpp"
#include "utils/phases.hpp"

namespace korvane::proxy {
namespace mix_inbound_test {
// Internal: the frame of a coroutine here holds a lambda, whose type has no linkage of its own.
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Reads until `want` bytes came or the connection ended.
awaitable<std::string> read_up_to(tcp::socket& s, size_t want) {
    std::string got(want, '\0');
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), asio::as_tuple(use_awaitable));
    (void)ec;
    got.resize(n);
    co_return got;
}

// The first captured line holding every needle, once there is one.
awaitable<std::optional<std::string>> line_with(const test::LogCapture& logs, std::vector<std::string> needles) {
    std::optional<std::string> found;
    co_await test::eventually([&] {
        for (const auto& line : logs.lines()) {
            bool all = true;
            for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
            if (all) {
                found = line;
                return true;
            }
        }
        return false;
    });
    co_return found;
}

std::string socks5_connect_to(uint16_t port) {
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    return req;
}

// What the destination saw: the connections it was asked for, the bytes it got.
struct Destination {
    int accepted = 0;
    std::string got;
};

// Echoes one connection until its end; with an `answer`, sends that once a request head is in
// instead (an HTTP server's answer).
awaitable<void> serve_destination(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Destination> seen,
                                  std::string answer) {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    ++seen->accepted;
    std::array<char, 512> buf;
    bool answered = false;
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (rec) co_return;
        seen->got.append(buf.data(), n);
        std::string_view out(buf.data(), n);
        if (!answer.empty()) {
            if (answered || seen->got.find("\r\n\r\n") == std::string::npos) continue;
            out = answer;
            answered = true;
        }
        auto [wec, m] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(use_awaitable));
        (void)m;
        if (wec) co_return;
    }
}

struct Exchange {
    std::function<std::string(uint16_t)> request;  // from the echo server's port
    std::string reply;                             // what the client is answered first
    bool relays;                                   // "ping" comes back through the echo
    std::vector<std::string> line;                 // needles of the one line expected
    std::chrono::seconds limit = 5s;               // the inbound's idle_timeout
    SharedUsers users = nullptr;
    std::string answer{};                          // the destination's, when it is no echo
};

struct Seen {
    std::string reply, echoed;
    std::optional<std::string> line;
    std::string client_addr;
    Destination destination;
};

class MixInboundTest : public ::testing::Test {
protected:
    void SetUp() override {
        observer_ = std::make_shared<Observer>();
        observer_->register_inbound("m", "mix");
        observer_->register_outbound("def", "test");
        set_observer_for_test(observer_);
    }
    void TearDown() override { set_observer_for_test(nullptr); }

    // One client through one mixed connection to an echo server, until the client's end.
    Seen exchange(const Exchange& c, const test::LogCapture& logs) {
        return test::run_async([&](auto ex) -> awaitable<Seen> {
            Seen seen;
            auto acc = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            auto destination = std::make_shared<Destination>();
            asio::co_spawn(ex, serve_destination(acc, destination, c.answer), test::FailOnThrow{"destination"});
            auto [client, server_side] = co_await test::tcp_pair();
            auto client_addr = SocketAddr::from(client.local_endpoint());
            AcceptedConnection conn{std::move(server_side), client_addr, SocketAddr::from(client.remote_endpoint()), {}};
            asio::co_spawn(ex,
                           in_phases(mix_connection_phase(std::move(conn), "m", c.users,
                                                          std::chrono::steady_clock::now(), c.limit, router_)),
                           test::FailOnThrow{"mix connection"});
            co_await asio::async_write(client, asio::buffer(c.request(acc->local_endpoint().port())),
                                       asio::as_tuple(use_awaitable));
            seen.reply = co_await read_up_to(client, c.reply.size());
            if (c.relays) {
                co_await asio::async_write(client, asio::buffer("ping", 4), asio::as_tuple(use_awaitable));
                seen.echoed = co_await read_up_to(client, 4);
            }
            seen.line = co_await line_with(logs, c.line);
            // A clean end: whatever is still on its way is read before the client closes.
            boost::system::error_code ignored;
            client.shutdown(tcp::socket::shutdown_send, ignored);  // fails once the server reset it
            std::string rest;
            co_await asio::async_read(client, asio::dynamic_buffer(rest), asio::as_tuple(use_awaitable));
            client.close();
            acc->close();
            seen.client_addr = client_addr.to_string();
            seen.destination = *destination;
            co_return seen;
        });
    }

    ObserverPtr observer_;
    RouterPtr router_ = std::make_shared<Router>(std::vector<Rule>{}, config::RouterMode::Rule,
                                                 std::make_shared<routetest::TestOutbound>("def"));
};

TEST_F(MixInboundTest, EachBranchRunsItsInboundsHandlerWithMixWordsAndOnlySocks5InASpan) {
    struct Case {
        std::string name;
        Exchange exchange;
        std::string span;         // the span the line is logged in, "" for none
        std::string forwarded{};  // how what the destination got begins
    } cases[] = {
        {"http connect",
         {[](uint16_t p) { return fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", p); },
          std::string(kHttpTunnelEstablished), true, {"Mix (HTTP) parsed dst: 127.0.0.1:", " cost: "}},
         ""},
        {"http plain",
         {[](uint16_t p) { return fmt::format("GET http://127.0.0.1:{}/x HTTP/1.1\r\n\r\n", p); },
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nProxy-Connection: close\r\n\r\nok", false,
          {"Mix (HTTP) parsed dst: 127.0.0.1:"}, 5s, nullptr, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         "", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:"},
        {"http not a head",
         {[](uint16_t) { return std::string("\x04\x01\x00\x50", 4); }, "", false,
          {"Mix handler error: Mix (HTTP) error", "Caused by:", "Invalid HTTP request: invalid token"}},
         ""},
        {"socks5 connect",
         {[](uint16_t p) { return socks5_connect_to(p); },
          std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12), true,
          {"Mix (SOCKS5) parsed dst: 127.0.0.1:", " cost "}},
         "tcp{i=m s="},
        {"socks5 silent after its version byte",
         {[](uint16_t) { return std::string("\x05", 1); }, "", false,
          {"Mix handler error: Mix (SOCKS5) handshake timeout"}, 1s},
         ""},
        {"socks5 bad request",
         {[](uint16_t) { return std::string("\x05\x01\x00\x04\x01\x00\x01", 7); }, std::string("\x05\x00", 2), false,
          {"Mix handler error: Mix (SOCKS5) error", "Malformed SOCKS5 request"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        auto seen = exchange(c.exchange, logs);
        EXPECT_EQ(seen.reply, c.exchange.reply);
        if (c.exchange.relays) {
            EXPECT_EQ(seen.echoed, "ping");
        }
        EXPECT_TRUE(seen.destination.got.starts_with(c.forwarded)) << seen.destination.got;
        ASSERT_TRUE(seen.line) << "no line with " << c.exchange.line[0];
        if (c.span.empty()) {
            EXPECT_EQ(seen.line->find('{'), std::string::npos) << *seen.line;
        } else {
            EXPECT_NE(seen.line->find(c.span), std::string::npos) << *seen.line;
            EXPECT_NE(seen.line->find(seen.client_addr), std::string::npos) << *seen.line;
        }
        EXPECT_EQ(logs.count("Mix handler error"), c.exchange.line[0].starts_with("Mix handler error") ? 1u : 0u);
    }
}

// With a login, both branches ask for it: a client without it or with a wrong one gets its
// protocol's refusal, and its destination is never dialled.
TEST_F(MixInboundTest, BothBranchesRefuseAMissingOrWrongLogin) {
    auto users = std::make_shared<const UserList>(UserList{{"u", "pw"}});
    auto socks5_login = [](std::string user, std::string pass) {
        return [=](uint16_t p) {
            std::string greeting("\x05\x01\x02\x01", 4);
            greeting += static_cast<char>(user.size()) + user + static_cast<char>(pass.size()) + pass;
            return greeting + socks5_connect_to(p).substr(3);
        };
    };
    auto http_connect = [](std::string credentials) {
        return [=](uint16_t p) {
            std::string auth = credentials.empty() ? "" : "Proxy-Authorization: Basic " + credentials + "\r\n";
            return fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\n", p, auth);
        };
    };
    const std::string connect_ok("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    struct Case {
        std::string name;
        Exchange exchange;
    } cases[] = {
        {"socks5 without a login",
         {[](uint16_t p) { return socks5_connect_to(p); }, std::string("\x05\xFF", 2), false,
          {"Mix handler error: Mix (SOCKS5) error", "No acceptable methods (auth required)"}}},
        {"socks5 wrong password",
         {socks5_login("u", "bad"), std::string("\x05\x02\x01\x01", 4), false,
          {"Mix handler error: Mix (SOCKS5) error", "Authentication failed"}}},
        {"socks5 wrong user", {socks5_login("v", "pw"), std::string("\x05\x02\x01\x01", 4), false,
          {"Mix handler error: Mix (SOCKS5) error", "Authentication failed"}}},
        {"socks5 right login",
         {socks5_login("u", "pw"), std::string("\x05\x02\x01\x00", 4) + connect_ok, true,
          {"Mix (SOCKS5) parsed dst: 127.0.0.1:"}}},
        {"http without a login",
         {http_connect(""), std::string(kHttpAuthRequired), false,
          {"Mix handler error: Mix (HTTP) error", "Authentication failed"}}},
        {"http wrong password",  // u:bad
         {http_connect("dTpiYWQ="), std::string(kHttpAuthRequired), false,
          {"Mix handler error: Mix (HTTP) error", "Authentication failed"}}},
        {"http plain without a login",
         {[](uint16_t p) { return fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\n\r\n", p); },
          std::string(kHttpAuthRequired), false, {"Mix handler error: Mix (HTTP) error", "Authentication failed"}}},
        {"http right login",  // u:pw
         {http_connect("dTpwdw=="), std::string(kHttpTunnelEstablished), true, {"Mix (HTTP) parsed dst: 127.0.0.1:"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.exchange.users = users;
        test::LogCapture logs;
        auto seen = exchange(c.exchange, logs);
        EXPECT_EQ(seen.reply, c.exchange.reply);
        EXPECT_TRUE(seen.line) << "no line with " << c.exchange.line.back();
        if (c.exchange.relays) {
            EXPECT_EQ(seen.echoed, "ping");
            EXPECT_EQ(seen.destination.accepted, 1);
        } else {
            EXPECT_EQ(seen.destination.accepted, 0);
            EXPECT_EQ(seen.destination.got, "");
        }
    }
}

// A client that closes before sending anything takes the HTTP branch, which ends at once as no
// request and without a line, on a loop of any kind: the end it peeked at is read there too, and
// the connection does not wait out its limit. An end that comes while the peek waits is the one
// the loop reports before the peek sees it: Asio's own peek would leave the next read waiting.
TEST_F(MixInboundTest, AClientGoneBeforeItsFirstByteIsLetGoAtOnceWithoutALine) {
    for (int hint : {1, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT}) {
        for (bool while_peek_waits : {false, true}) {
            SCOPED_TRACE(::testing::Message() << hint << (while_peek_waits ? " while the peek waits" : " before"));
            test::LogCapture logs;
            auto took = test::run_async(
                [&](auto ex) -> awaitable<std::chrono::steady_clock::duration> {
                    auto [client, server_side] = co_await test::product_tcp_pair();
                    AcceptedConnection conn{std::move(server_side), SocketAddr::from(client.local_endpoint()),
                                            SocketAddr::from(client.remote_endpoint()), {}};
                    auto start = std::chrono::steady_clock::now();
                    auto close_later = [&client]() -> awaitable<void> {
                        // A few turns of the loop: the peek has found nothing and waits.
                        co_await test::turn_through_scheduler(8);
                        client.close();
                    };
                    if (while_peek_waits)
                        asio::co_spawn(ex, close_later(), test::FailOnThrow{"client"});
                    else
                        client.close();
                    co_await in_phases(mix_connection_phase(std::move(conn), "m", nullptr, start, 3s, router_));
                    co_return std::chrono::steady_clock::now() - start;
                },
                hint);
            EXPECT_LT(took, 2s);
            EXPECT_EQ(logs.count("Mix handler error"), 0u);
        }
    }
}

}  // namespace
}  // namespace mix_inbound_test
}  // namespace korvane::proxy
