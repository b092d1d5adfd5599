#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "proxy/protocols/socks5/socks5_codec.hpp"
#include "proxy/protocols/socks5/socks5_inbound.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

const TargetAddr kTarget = TargetAddr::socket(ip::make_address("10.1.2.3"), 53);
const TargetAddr kPeer = TargetAddr::socket(ip::make_address("10.9.9.9"), 5353);

struct ExchangeSeen {
    std::optional<UdpPacket> packet;
    TargetAddr client;
    std::string early_reply_error;
    Bytes reply;
};

asio::awaitable<ExchangeSeen> exchange(asio::io_context::executor_type ex) {
    auto lo = ip::make_address("127.0.0.1");
    auto server = std::make_shared<ip::udp::socket>(ex, ip::udp::endpoint(lo, 0));
    Socks5UdpSession session({lo, 1}, server);
    ip::udp::socket client(ex, ip::udp::endpoint(lo, 0));
    auto to = server->local_endpoint();
    ExchangeSeen seen;
    seen.client = TargetAddr(SocketAddr::from(client.local_endpoint()));
    // Braced lists stay out of co_await expressions: GCC 12 cannot keep their arrays in the frame.
    Bytes one(1, 1), runt(3, 0), ok = {'o', 'k'};
    auto early = co_await session.send_to(make_payload(one), kPeer, kTarget);
    if (!early) seen.early_reply_error = early.error().message();

    Bytes fragment = codec::socks5::encode_udp_datagram(kTarget, one);
    Bytes big = codec::socks5::encode_udp_datagram(kTarget, Bytes(60000, 7));
    fragment[2] = 1;
    co_await client.async_send_to(asio::buffer(fragment), to, asio::use_awaitable);
    co_await client.async_send_to(asio::buffer(runt), to, asio::use_awaitable);
    co_await client.async_send_to(asio::buffer(big), to, asio::use_awaitable);
    auto p = co_await session.recv_from();
    if (!p) co_return seen;
    seen.packet = std::move(p).value();
    (void)co_await session.send_to(make_payload(ok), kPeer, seen.packet->src);
    Bytes got(100);
    ip::udp::endpoint from;
    size_t n = co_await client.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
    got.resize(n);
    seen.reply = std::move(got);
    co_return seen;
}

TEST(Socks5UdpSession, DropsFragmentsAndRuntsAndRepliesToTheClient) {
    auto seen = test::run_async([](auto ex) { return exchange(ex); });
    EXPECT_EQ(seen.early_reply_error, "No client UDP address known yet");
    ASSERT_TRUE(seen.packet);
    EXPECT_EQ(seen.packet->dst, kTarget);
    EXPECT_EQ(*seen.packet->payload, Bytes(60000, 7));
    EXPECT_EQ(seen.packet->src, seen.client);
    EXPECT_EQ(seen.reply, codec::socks5::encode_udp_datagram(kPeer, Bytes{'o', 'k'}));
}

}  // namespace
}  // namespace korvane::proxy
