#pragma once
// One established connection between a server and a client endpoint on 127.0.0.1, both ends,
// and a stream on it, both ends.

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

struct QuicStreamPair {
    quic::QuicStreamPtr client, server;
};

// A stream the client opens and the server accepts: the one byte (1) the client writes on it
// is what tells the server of it, and is left unread there.
inline boost::asio::awaitable<Result<QuicStreamPair>> open_quic_stream_pair(quic::QuicConnectionPtr client,
                                                                          quic::QuicConnectionPtr server) {
    auto opened = co_await client->open_bi();
    if (!opened) co_return std::move(opened).error().context("open");
    uint8_t request = 1;
    auto written = co_await proxy::write_all(**opened, boost::asio::buffer(&request, 1));
    if (!written) co_return Error("request not written");
    auto accept = server->accept_bi();
    auto accepted = co_await proxy::with_timeout(std::move(accept), std::chrono::seconds(5));
    if (!accepted || !*accepted) co_return Error("nothing accepted");
    QuicStreamPair pair{std::move(*opened), std::move(**accepted)};
    co_return pair;
}

// A loopback pair with one such stream on it.
struct QuicLoopbackStream {
    QuicLoopbackPair pair;
    QuicStreamPair stream;
};

inline boost::asio::awaitable<Result<QuicLoopbackStream>> open_quic_loopback_stream(boost::asio::any_io_executor ex,
                                                                                    quic::QuicSettings settings) {
    QuicLoopbackStream out;
    auto pair = co_await open_quic_loopback_pair(ex, settings);
    if (!pair) co_return std::move(pair).error();
    out.pair = std::move(*pair);
    auto stream = co_await open_quic_stream_pair(out.pair.client_conn, out.pair.server_conn);
    if (!stream) co_return std::move(stream).error().context("stream");
    out.stream = std::move(*stream);
    co_return out;
}

}  // namespace korvane::test
