/*
 * Runs Socks5Outbound's UDP ASSOCIATE against a scripted server on loopback, all inside one
 * coroutine. The server half answers the TCP handshake and names the relay port; the test then
 * sends a datagram through the session, echoes it from the relay socket and closes the control
 * connection. What each stage gave is gathered in AssociateSeen and judged after the coroutine has
 * ended, because gtest's fatal assertions use a plain return, which a coroutine cannot contain.
 */
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "proxy/protocols/socks5/socks5_codec.hpp"
#include "proxy/protocols/socks5/socks5_outbound.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

const TargetAddr kDst = TargetAddr::socket(ip::make_address("10.0.0.7"), 7);

struct AssociateSeen {
    std::string connect_error;
    Bytes relayed;            // what reached the relay socket
    std::optional<UdpPacket> reply;
    std::string after_close;  // recv_from once the server closed the control connection
};

// An upstream that answers UDP ASSOCIATE with 0.0.0.0 and its relay port, echoes one datagram
// behind a fragment it expects to be dropped, then closes the control connection.
asio::awaitable<AssociateSeen> associate(asio::io_context::executor_type ex) {
    auto lo = ip::make_address("127.0.0.1");
    ip::tcp::acceptor acc(ex, {lo, 0});
    ip::udp::socket relay(ex, ip::udp::endpoint(lo, 0));
    Socks5Outbound out(OutboundSettings{"up", std::nullopt, std::nullopt, std::chrono::seconds(5)},
                       TargetAddr(SocketAddr::from(acc.local_endpoint())), std::nullopt);
    AssociateSeen seen;
    auto server = [&]() -> asio::awaitable<ip::tcp::socket> {
        auto s = co_await acc.async_accept(asio::use_awaitable);
        std::array<uint8_t, 3> greeting{};
        co_await asio::async_read(s, asio::buffer(greeting), asio::use_awaitable);
        std::array<uint8_t, 2> choice = {5, 0};
        co_await asio::async_write(s, asio::buffer(choice), asio::use_awaitable);
        std::array<uint8_t, 10> request{};
        co_await asio::async_read(s, asio::buffer(request), asio::use_awaitable);
        auto port = relay.local_endpoint().port();
        std::array<uint8_t, 10> reply = {5, 0, 0, 1, 0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
        co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
        co_return s;
    };
    using namespace asio::experimental::awaitable_operators;
    // Both halves run together, since connect_udp waits for bytes that only server() writes. The
    // accepted socket is kept in control so that the association lives until it is closed below.
    auto [session, control] = co_await (out.connect_udp(kDst) && server());
    if (!session) {
        seen.connect_error = session.error().message();
        co_return seen;
    }
    Bytes hello(3000, 'h');
    (void)co_await (*session)->send_to(make_payload(hello), TargetAddr(), kDst);
    Bytes got(70000);
    ip::udp::endpoint from;
    size_t n = co_await relay.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
    got.resize(n);
    seen.relayed = got;
    Bytes fragment = got;
    // Byte 2 is the fragment number, behind two reserved bytes.
    fragment[2] = 1;
    co_await relay.async_send_to(asio::buffer(fragment), from, asio::use_awaitable);
    co_await relay.async_send_to(asio::buffer(got), from, asio::use_awaitable);
    auto r = co_await (*session)->recv_from();
    if (r) seen.reply = std::move(r).value();
    control.close();
    // Fragment and echo carry the same payload, so the reply alone does not prove the drop. Had
    // the fragment been handed on, the good echo could come back here in place of the error.
    auto closed = co_await (*session)->recv_from();
    if (!closed) seen.after_close = closed.error().message();
    (*session)->close_signal().cancel();
    co_return seen;
}

TEST(Socks5OutboundUdp, ReachesAnUnspecifiedRelayAtTheServerAndDropsFragments) {
    auto seen = test::run_async([](auto ex) { return associate(ex); });
    ASSERT_EQ(seen.connect_error, "");
    EXPECT_EQ(seen.relayed, codec::socks5::encode_udp_datagram(kDst, Bytes(3000, 'h')));
    ASSERT_TRUE(seen.reply);
    EXPECT_EQ(seen.reply->src, kDst);
    EXPECT_EQ(*seen.reply->payload, Bytes(3000, 'h'));
    EXPECT_EQ(seen.after_close, "Control stream closed");
}

}  // namespace
}  // namespace korvane::proxy
