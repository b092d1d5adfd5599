#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/task_end.hpp"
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
    Socks5UdpSession session({lo, 1}, std::nullopt, server);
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

struct StrayDatagram {
    const char* what;
    Bytes bytes;
};

// What another sender on the client's IP address may send from a port of its own.
std::vector<StrayDatagram> stray_datagrams() {
    Bytes fragment = codec::socks5::encode_udp_datagram(kTarget, Bytes{1});
    fragment[2] = 1;
    return {
        {"four junk bytes", {0, 0, 0, 1}},
        {"a runt", {0, 0, 0}},
        {"a fragment", fragment},
        {"an unknown address type", {0, 0, 0, 9, 10, 1, 2, 3, 0, 53}},
        {"a cut IPv6 address", {0, 0, 0, 4, 0x20, 1, 0x0d, 0xb8}},
        {"a name that is not UTF-8", {0, 0, 0, 3, 2, 0xff, 0xfe, 0, 53}},
        {"a name cut short", {0, 0, 0, 3, 9, 'a', 'b'}},
    };
}

struct RepliesSeen {
    std::vector<std::string> stolen;  // the strays after which a reply went elsewhere
    size_t relayed = 0;               // datagrams the session handed on
    size_t replies_to_client = 0;
    size_t foreign = 0;  // what the session counted as another source's
};

// How the association is bound: by the source the request named, or by its first datagram.
enum class Binding { named, first_datagram };

asio::awaitable<RepliesSeen> replies_after_strays(asio::io_context::executor_type ex, Binding binding) {
    auto lo = ip::make_address("127.0.0.1");
    auto server = std::make_shared<ip::udp::socket>(ex, ip::udp::endpoint(lo, 0));
    ip::udp::socket client(ex, ip::udp::endpoint(lo, 0)), stray(ex, ip::udp::endpoint(lo, 0));
    std::optional<SocketAddr> named;
    if (binding == Binding::named) named = SocketAddr::from(client.local_endpoint());
    Socks5UdpSession session({lo, 1}, named, server);
    const auto to = server->local_endpoint();
    RepliesSeen seen;
    Bytes hello = codec::socks5::encode_udp_datagram(kTarget, Bytes{'h', 'i'});
    // A client that named its source need not speak first: a stray's datagram takes nothing.
    if (binding == Binding::named) co_await stray.async_send_to(asio::buffer(hello), to, asio::use_awaitable);
    co_await client.async_send_to(asio::buffer(hello), to, asio::use_awaitable);
    bool relay_ended = false;
    auto relay = [&]() -> asio::awaitable<void> {
        // Ends when the socket closes.
        for (;;) {
            auto packet = co_await session.recv_from();
            if (!packet) break;
            ++seen.relayed;
        }
        relay_ended = true;
    };
    asio::co_spawn(ex, relay(), test::FailOnThrow{"socks5 udp receive loop"});
    co_await test::eventually([&] { return seen.relayed == 1; });

    // Whoever the reply reached, once the session has taken every datagram sent.
    auto reply_reaches = [&]() -> asio::awaitable<ip::udp::socket*> {
        co_await test::eventually([&] { return server->available() == 0; });
        Bytes ok = {'o', 'k'};
        (void)co_await session.send_to(make_payload(ok), kPeer, kTarget);
        co_await test::eventually([&] { return client.available() > 0 || stray.available() > 0; });
        ip::udp::socket* got = client.available() > 0 ? &client : stray.available() > 0 ? &stray : nullptr;
        if (got == &client) ++seen.replies_to_client;
        if (got) {
            Bytes buf(100);
            ip::udp::endpoint from;
            co_await got->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        }
        co_return got;
    };
    size_t relayed = 1;
    auto strays = stray_datagrams();
    // Last, a datagram the client could have sent itself: from another port it is still not the client's.
    strays.push_back({"a well-formed datagram", hello});
    for (auto& d : strays) {
        co_await stray.async_send_to(asio::buffer(d.bytes), to, asio::use_awaitable);
        ip::udp::socket* reached = co_await reply_reaches();
        if (reached != &client) seen.stolen.push_back(d.what);
        // The client speaks again; the socket keeps the order, so the stray was judged before it.
        co_await client.async_send_to(asio::buffer(hello), to, asio::use_awaitable);
        ++relayed;
        co_await test::eventually([&] { return seen.relayed >= relayed; });
    }
    seen.foreign = session.foreign_datagrams();
    server->close();
    co_await test::eventually([&] { return relay_ended; });
    co_return seen;
}

TEST(Socks5UdpSession, DatagramsFromAnotherSourceAreNeitherRelayedNorAnswered) {
    for (auto binding : {Binding::first_datagram, Binding::named}) {
        SCOPED_TRACE(binding == Binding::named ? "named source" : "bound by the first datagram");
        auto seen = test::run_async([binding](auto ex) { return replies_after_strays(ex, binding); });
        EXPECT_EQ(seen.stolen, std::vector<std::string>{});
        // The client's own datagrams alone: the first and one after each stray.
        EXPECT_EQ(seen.relayed, stray_datagrams().size() + 2);
        EXPECT_EQ(seen.replies_to_client, stray_datagrams().size() + 1);
        size_t early = binding == Binding::named ? 1 : 0;
        EXPECT_EQ(seen.foreign, stray_datagrams().size() + 1 + early);
    }
}

}  // namespace
}  // namespace korvane::proxy
