#include "proxy/protocols/mix/mix_inbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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

// Echoes one connection until its end.
awaitable<void> echo_one(std::shared_ptr<tcp::acceptor> acc) {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    std::array<char, 512> buf;
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (rec) co_return;
        auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
        (void)m;
        if (wec) co_return;
    }
}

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

class MixInboundTest : public ::testing::Test {
protected:
    void SetUp() override {
        observer_ = std::make_shared<Observer>();
        observer_->register_inbound("m", "mix");
        observer_->register_outbound("def", "test");
        set_observer_for_test(observer_);
    }
    void TearDown() override { set_observer_for_test(nullptr); }

    ObserverPtr observer_;
    RouterPtr router_ = std::make_shared<Router>(std::vector<Rule>{}, config::RouterMode::Rule,
                                                 std::make_shared<routetest::TestOutbound>("def"));
};

TEST_F(MixInboundTest, EachBranchRunsItsInboundsHandlerWithMixWordsAndOnlySocks5InASpan) {
    struct Case {
        std::string name;
        std::function<std::string(uint16_t)> request;  // from the echo server's port
        std::string reply;                             // what the client is answered first
        bool relays;                                   // "ping" comes back through the echo
        std::vector<std::string> line;                 // needles of the one line expected
        std::string span;                              // the span it is logged in, "" for none
        std::chrono::seconds limit = 5s;               // the inbound's idle_timeout
    } cases[] = {
        {"http connect", [](uint16_t p) { return fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", p); },
         std::string(kHttpTunnelEstablished), true, {"Mix (HTTP) parsed dst: 127.0.0.1:", " cost: "}, ""},
        {"http plain", [](uint16_t p) { return fmt::format("GET http://127.0.0.1:{}/x HTTP/1.1\r\n\r\n", p); },
         "GET /x HTTP/1.1\r\nHost: 127.0.0.1:", false, {"Mix (HTTP) parsed dst: 127.0.0.1:"}, ""},
        {"http not a head", [](uint16_t) { return std::string("\x04\x01\x00\x50", 4); }, "", false,
         {"Mix handler error: Mix (HTTP) error", "Caused by:", "Invalid HTTP request: invalid token"}, ""},
        {"socks5 connect", [](uint16_t p) { return socks5_connect_to(p); },
         std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12), true,
         {"Mix (SOCKS5) parsed dst: 127.0.0.1:", " cost "}, "tcp{i=m s="},
        {"socks5 silent after its version byte", [](uint16_t) { return std::string("\x05", 1); }, "", false,
         {"Mix handler error: Mix (SOCKS5) handshake timeout"}, "", 1s},
        {"socks5 bad request", [](uint16_t) { return std::string("\x05\x01\x00\x04\x01\x00\x01", 7); },
         std::string("\x05\x00", 2), false, {"Mix handler error: Mix (SOCKS5) error", "Malformed SOCKS5 request"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        auto [reply, echoed, line, client_addr] = test::run_async(
            [&](auto ex) -> awaitable<std::tuple<std::string, std::string, std::optional<std::string>, std::string>> {
                auto acc = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                asio::co_spawn(ex, echo_one(acc), test::FailOnThrow{"echo server"});
                auto [client, server_side] = co_await test::tcp_pair();
                auto client_addr = SocketAddr::from(client.local_endpoint());
                AcceptedConnection conn{std::move(server_side), client_addr,
                                        SocketAddr::from(client.remote_endpoint())};
                asio::co_spawn(ex,
                               in_phases(mix_connection_phase(std::move(conn), "m", nullptr,
                                                              std::chrono::steady_clock::now(), c.limit, router_)),
                               test::FailOnThrow{"mix connection"});
                co_await asio::async_write(client, asio::buffer(c.request(acc->local_endpoint().port())),
                                           asio::as_tuple(use_awaitable));
                std::string reply = co_await read_up_to(client, c.reply.size());
                std::string echoed;
                if (c.relays) {
                    co_await asio::async_write(client, asio::buffer("ping", 4), asio::as_tuple(use_awaitable));
                    echoed = co_await read_up_to(client, 4);
                }
                auto line = co_await line_with(logs, c.line);
                // A clean end: whatever is still on its way is read before the client closes.
                boost::system::error_code ignored;
                client.shutdown(tcp::socket::shutdown_send, ignored);  // fails once the server reset it
                std::string rest;
                co_await asio::async_read(client, asio::dynamic_buffer(rest), asio::as_tuple(use_awaitable));
                client.close();
                acc->close();
                co_return std::tuple{reply, echoed, line, client_addr.to_string()};
            });
        EXPECT_EQ(reply, c.reply);
        if (c.relays) {
            EXPECT_EQ(echoed, "ping");
        }
        ASSERT_TRUE(line) << "no line with " << c.line[0];
        if (c.span.empty()) {
            EXPECT_EQ(line->find('{'), std::string::npos) << *line;
        } else {
            EXPECT_NE(line->find(c.span), std::string::npos) << *line;
            EXPECT_NE(line->find(client_addr), std::string::npos) << *line;
        }
        EXPECT_EQ(logs.count("Mix handler error"), c.line[0].starts_with("Mix handler error") ? 1u : 0u);
    }
}

// A client that closes before sending anything takes the HTTP branch, which ends at once as no
// request and without a line, on a loop of any kind: the end it peeked at is read there too, and
// the connection does not wait out its limit.
TEST_F(MixInboundTest, AClientGoneBeforeItsFirstByteIsLetGoAtOnceWithoutALine) {
    for (int hint : {1, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT}) {
        SCOPED_TRACE(hint);
        test::LogCapture logs;
        auto took = test::run_async(
            [&](auto ex) -> awaitable<std::chrono::steady_clock::duration> {
                auto [client, server_side] = co_await test::product_tcp_pair();
                AcceptedConnection conn{std::move(server_side), SocketAddr::from(client.local_endpoint()),
                                        SocketAddr::from(client.remote_endpoint())};
                auto start = std::chrono::steady_clock::now();
                client.close();
                co_await in_phases(mix_connection_phase(std::move(conn), "m", nullptr, start, 3s, router_));
                co_return std::chrono::steady_clock::now() - start;
            },
            hint);
        EXPECT_LT(took, 2s);
        EXPECT_EQ(logs.count("Mix handler error"), 0u);
    }
}

}  // namespace
}  // namespace mix_inbound_test
}  // namespace korvane::proxy
