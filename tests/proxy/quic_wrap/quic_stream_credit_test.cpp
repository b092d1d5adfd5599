// Stream credit over a real loopback connection: a stream the peer opened gives its slot back
// however it ends, so the limit of 100 concurrent streams never caps the streams of a connection.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "proxy/quic_wrap/loopback_pair.hpp"
#include "proxy/quic_wrap/quic.hpp"
#include "proxy/timeout.hpp"

namespace korvane::quic_stream_credit_test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using quic::QuicConnectionPtr;
using quic::QuicStreamPtr;

// How the stream that the server opens ends, on each side.
enum class Road {
    uni_fin_read,        // the server finishes; the client reads to the end
    uni_reset,           // the server resets; the client reads the reset
    uni_client_stops,    // the client drops the stream before it has read all (STOP_SENDING)
    bidi_both_finish,    // both finish and both read to the end
    bidi_client_drops,   // the client drops the stream unread and unwritten
};

const char* road_name(Road r) {
    switch (r) {
        case Road::uni_fin_read: return "uni: fin, read to the end";
        case Road::uni_reset: return "uni: reset";
        case Road::uni_client_stops: return "uni: the reader stops";
        case Road::bidi_both_finish: return "bidi: both finish";
        case Road::bidi_client_drops: return "bidi: the acceptor drops it";
    }
    return "?";
}

awaitable<std::vector<uint8_t>> credit_read_all(proxy::AsyncStream& s) {
    std::vector<uint8_t> out;
    std::array<uint8_t, 4096> buf{};
    for (;;) {
        auto r = co_await s.read_some(asio::buffer(buf));
        if (!r || *r == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + *r);
    }
    co_return out;
}

// The server side of one stream: opens it, sends, ends it by the road.
awaitable<std::string> credit_open_one(QuicConnectionPtr conn, Road road) {
    bool bidi = road == Road::bidi_both_finish || road == Road::bidi_client_drops;
    auto open = bidi ? conn->open_bi() : conn->open_uni();
    auto opened = co_await proxy::with_timeout(std::move(open), 5s);
    if (!opened) co_return "no stream credit left";
    if (!*opened) co_return "open: " + opened->error().one_line();
    QuicStreamPtr s = std::move(**opened);
    std::array<uint8_t, 10> hello{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    if (auto w = co_await proxy::write_all(*s, asio::buffer(hello)); !w) co_return "write: " + w.error().one_line();
    if (road == Road::uni_reset) {
        s->reset(7);
        co_return "";
    }
    (void)co_await s->shutdown();
    if (road == Road::bidi_both_finish) {
        auto read = credit_read_all(*s);
        auto back = co_await proxy::with_timeout(std::move(read), 5s);
        if (!back || back->size() != hello.size()) co_return "no echo";
    }
    co_return "";
}

// The client side of one stream.
awaitable<std::string> credit_accept_one(QuicConnectionPtr conn, Road road) {
    bool bidi = road == Road::bidi_both_finish || road == Road::bidi_client_drops;
    auto accept = bidi ? conn->accept_bi() : conn->accept_uni();
    auto accepted = co_await proxy::with_timeout(std::move(accept), 5s);
    if (!accepted) co_return "nothing to accept";
    if (!*accepted) co_return "accept: " + accepted->error().one_line();
    QuicStreamPtr s = std::move(**accepted);
    switch (road) {
        case Road::uni_fin_read:
        case Road::uni_reset: (void)co_await credit_read_all(*s); break;
        case Road::uni_client_stops: {
            std::array<uint8_t, 1> one{};
            (void)co_await s->read_some(asio::buffer(one));
            break;
        }
        case Road::bidi_both_finish: {
            auto data = co_await credit_read_all(*s);
            (void)co_await proxy::write_all(*s, asio::buffer(data));
            (void)co_await s->shutdown();
            break;
        }
        case Road::bidi_client_drops: break;
    }
    co_return "";
}

// Streams in turn, each ended by `road`, `count` of them on one connection.
awaitable<std::string> credit_run(asio::any_io_executor ex, Road road, int count) {
    auto settings = quic::QuicSettings{};
    auto pair = co_await test::open_quic_loopback_pair(ex, settings);
    if (!pair) co_return "set-up: " + pair.error().one_line();
    QuicConnectionPtr server_conn = pair->server_conn;
    QuicConnectionPtr client_conn = pair->client_conn;
    using namespace asio::experimental::awaitable_operators;
    std::string verdict = "ok";
    for (int i = 0; i < count; ++i) {
        auto both = credit_open_one(server_conn, road) && credit_accept_one(client_conn, road);
        auto ends = co_await std::move(both);
        if (!std::get<0>(ends).empty() || !std::get<1>(ends).empty()) {
            verdict = fmt::format("stream {}: {}{}", i + 1, std::get<0>(ends), std::get<1>(ends));
            break;
        }
    }
    client_conn->close(0, "");
    server_conn->close(0, "");
    co_return verdict;
}

TEST(QuicStreamCredit, PeerStreamsGiveTheirSlotBackHoweverTheyEnd) {
    for (Road road : {Road::uni_fin_read, Road::uni_reset, Road::uni_client_stops, Road::bidi_both_finish,
                      Road::bidi_client_drops}) {
        auto verdict = test::run_async([&](auto ex) { return credit_run(ex, road, 300); });
        EXPECT_EQ(verdict, "ok") << road_name(road);
    }
}

}  // namespace korvane::quic_stream_credit_test
