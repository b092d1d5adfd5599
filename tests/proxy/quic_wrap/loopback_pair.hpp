#pragma once
// One established connection between a server and a client endpoint on 127.0.0.1, both ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proxy/quic_wrap/quic.hpp"
#include "proxy/timeout.hpp"

namespace korvane::test {

struct QuicLoopbackPair {
    std::unique_ptr<quic::QuicServer> server;
    std::shared_ptr<quic::QuicClient> client;
    quic::QuicConnectionPtr server_conn, client_conn;
};

// The client runs on `ex`. Not a coroutine with braced arguments: GCC 12 destroys the
// temporaries of a co_await expression twice, so every argument is a named local here.
inline boost::asio::awaitable<Result<QuicLoopbackPair>> open_quic_loopback_pair(boost::asio::any_io_executor ex,
                                                                                quic::QuicSettings settings) {
    namespace asio = boost::asio;
    using asio::ip::udp;
    QuicLoopbackPair p;
    std::string listen = "127.0.0.1:0";
    proxy::InboundTlsOptions tls;
    auto create = quic::QuicServer::create(listen, tls, settings);
    auto server = co_await std::move(create);
    if (!server) co_return std::move(server).error();
    p.server = std::move(*server);
    quic::QuicClientOptions options;
    options.verify_certificates = false;
    options.settings = settings;
    udp::socket socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto client = quic::QuicClient::create(std::move(socket), options);
    if (!client) co_return std::move(client).error();
    p.client = *client;
    udp::endpoint to(asio::ip::make_address("127.0.0.1"), p.server->local_address().port());
    auto connect = p.client->connect(to);
    auto conn = co_await std::move(connect);
    if (!conn) co_return std::move(conn).error();
    p.client_conn = *conn;
    auto accept = p.server->accept();
    auto in = co_await proxy::with_timeout(std::move(accept), std::chrono::seconds(5));
    if (!in) co_return Error("the server accepted nothing");
    if (!*in) co_return std::move(*in).error();
    p.server_conn = **in;
    co_return p;
}

}  // namespace korvane::test
