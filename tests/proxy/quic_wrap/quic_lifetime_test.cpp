// What a client endpoint leaves behind when the loop it runs on stops before its connection has
// ended (a peer fallen silent, a process shutting down): nothing, its socket included.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "support/async.hpp"
#include "proxy/quic_wrap/quic.hpp"
#include "proxy/timeout.hpp"

namespace korvane::quic_lifetime_test {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

TEST(QuicLifetime, ClientOnALoopThatStoppedLeavesNoEndpointBehind) {
    udp::endpoint client_address;
    std::exception_ptr dial_failure;
    {
        asio::io_context cio;
        auto work = asio::make_work_guard(cio);
        std::thread client_thread([&] { cio.run(); });
        std::shared_ptr<quic::QuicClient> client;
        quic::QuicConnectionPtr conn;
        auto verdict = test::run_async([&](auto) -> asio::awaitable<std::string> {
            std::string listen = "127.0.0.1:0";
            proxy::InboundTlsOptions tls;
            quic::QuicSettings settings;
            settings.idle_timeout = 2s;
            auto create = quic::QuicServer::create(listen, tls, settings);
            auto server = co_await std::move(create);
            if (!server) co_return "server: " + server.error().one_line();
            auto port = (*server)->local_address().port();
            std::promise<std::string> connected;
            auto dial = [&]() -> asio::awaitable<void> {
                quic::QuicClientOptions options;
                options.verify_certificates = false;
                options.settings = settings;
                auto ex = co_await asio::this_coro::executor;
                udp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
                udp::socket socket(ex, local);
                auto c = quic::QuicClient::create(std::move(socket), options);
                if (!c) {
                    connected.set_value("client: " + c.error().one_line());
                    co_return;
                }
                client = *c;
                udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
                auto r = co_await client->connect(to);
                if (!r) {
                    connected.set_value("connect: " + r.error().one_line());
                    co_return;
                }
                conn = *r;
                connected.set_value("ok");
            };
            asio::co_spawn(cio, dial(), [&](std::exception_ptr e) { dial_failure = e; });
            auto accept = (*server)->accept();
            auto in = co_await proxy::with_timeout(std::move(accept), 5s);
            if (!in || !*in) co_return "not accepted";
            auto v = connected.get_future().get();
            // The client's loop stops with its connection open, as at a process's end; what the
            // server says from now on is never read.
            cio.stop();
            co_return v;
        });
        client_thread.join();
        ASSERT_FALSE(dial_failure);
        ASSERT_EQ(verdict, "ok");
        client_address = client->local_address();
        conn.reset();
        client.reset();
    }
    // The endpoint is gone with its socket: the port can be bound again.
    asio::io_context io;
    udp::socket probe(io);
    probe.open(udp::v4());
    boost::system::error_code ec;
    probe.bind(client_address, ec);
    EXPECT_FALSE(ec) << "the client's socket is still open: " << ec.message();
}

}  // namespace korvane::quic_lifetime_test
