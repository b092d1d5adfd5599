// Datagram trains on loopback: what one send call puts out is what the receiving side reads,
// datagram by datagram, whether the kernel segments and coalesces or not.

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/udp_batch.hpp"
#include "support/eventually.hpp"

namespace korvane::udp_batch_test {

namespace asio = boost::asio;
using asio::ip::udp;

// Reads until `want` datagrams have come (each message cut by its segment size).
std::vector<size_t> receive_sizes(platform::UdpReceiveBatch& batch, udp::socket& rx, size_t want) {
    // A message may hold several coalesced datagrams, each `segment` long except perhaps the last:
    // 3300 bytes with a segment of 1400 count as 1400, 1400 and 500. A round that receives nothing
    // adds nothing and is tried again. The list can grow past `want`, which the caller's
    // comparison then shows.
    std::vector<size_t> sizes;
    test::eventually_blocking([&] {
        int n = batch.receive(rx.native_handle());
        for (int i = 0; i < n; ++i) {
            auto m = batch.message(i);
            for (size_t off = 0; off < m.len; off += m.segment) sizes.push_back(std::min(m.segment, m.len - off));
        }
        return sizes.size() >= want;
    });
    return sizes;
}

TEST(UdpBatch, TrainArrivesDatagramByDatagram) {
    struct Case {
        bool offload, coalesce;
        size_t len, segment;
    };
    // Offload on the sending side and coalescing on the receiving side vary independently. The
    // 700-byte row is a lone datagram shorter than its segment; 1452 * 44 = 63888 bytes stays
    // below 65507, the largest UDP payload over IPv4.
    const Case cases[] = {
        {false, false, 1400 * 10, 1400}, {false, false, 1400 * 9 + 500, 1400}, {true, false, 1400 * 9 + 500, 1400},
        {true, true, 1400 * 9 + 500, 1400}, {false, true, 1200 * 40, 1200},  {true, false, 700, 1400},
        {true, true, 1452 * 44, 1452},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        udp::socket rx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        udp::socket tx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Nothing is read until the whole train is sent, so the train must fit into the receive
        // buffer or datagrams are lost.
        asio::socket_base::receive_buffer_size big(4 << 20);
        rx.set_option(big);
        if (c.coalesce) platform::enable_udp_gro(rx.native_handle());
        std::vector<uint8_t> data(c.len, 0x5a);
        // Rounds up, so a short tail counts as a datagram: 13100 bytes at 1400 give 14499 / 1400 =
        // 10.
        size_t count = (c.len + c.segment - 1) / c.segment;
        int sent = platform::send_udp_train(tx.native_handle(), data.data(), data.size(), c.segment, rx.local_endpoint(),
                                            c.offload);
        ASSERT_EQ(sent, static_cast<int>(count)) << c.offload << " " << c.len;
        platform::UdpReceiveBatch batch;
        auto sizes = receive_sizes(batch, rx, count);
        std::vector<size_t> want(count, c.segment);
        // What the full segments leave over: 13100 - 9 * 1400 = 500, or a whole 1400 when the
        // length divides evenly.
        want.back() = c.len - c.segment * (count - 1);
        EXPECT_EQ(sizes, want) << "offload " << c.offload << " coalesce " << c.coalesce << " len " << c.len;
    }
}

TEST(UdpBatch, ReceiverSeesTheSenderAndNothingWhenEmpty) {
    asio::io_context io;
    udp::socket rx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket tx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    platform::UdpReceiveBatch batch;
    // Nothing has been sent yet, so the call has to return at once with 0 instead of waiting.
    EXPECT_EQ(batch.receive(rx.native_handle()), 0);
    uint8_t byte = 7;
    ASSERT_EQ(platform::send_udp_train(tx.native_handle(), &byte, 1, 1, rx.local_endpoint(), false), 1);
    int n = 0;
    // `n` is kept from the very call that got the datagram; another receive would find the socket
    // empty.
    test::eventually_blocking([&] { return (n = batch.receive(rx.native_handle())) != 0; });
    ASSERT_EQ(n, 1);
    auto m = batch.message(0);
    EXPECT_EQ(m.len, 1u);
    EXPECT_EQ(m.data[0], 7);
    EXPECT_EQ(m.from, tx.local_endpoint());
}

TEST(UdpBatch, DontFragmentIsSetForBothFamilies) {
    asio::io_context io;
    udp::socket v4(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(platform::set_udp_dont_fragment(v4.native_handle(), false));
    // -1 is neither expected value, so an option that was not read back cannot pass.
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(v4.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, &len), 0);
    EXPECT_EQ(value, IP_PMTUDISC_DO);

    udp::socket v6(io);
    // With an error code instead of an exception, a host without IPv6 skips the rest after the
    // IPv4 checks have run.
    boost::system::error_code ec;
    v6.open(udp::v6(), ec);
    if (ec) GTEST_SKIP() << "no IPv6 sockets here";
    ASSERT_TRUE(platform::set_udp_dont_fragment(v6.native_handle(), true));
    value = -1;
    len = sizeof value;
    ASSERT_EQ(getsockopt(v6.native_handle(), IPPROTO_IPV6, IPV6_DONTFRAG, &value, &len), 0);
    EXPECT_EQ(value, 1);
    value = -1;
    len = sizeof value;
    // An IPv6 socket can also send to IPv4-mapped addresses, where the IPv4 option applies, so
    // both must be set.
    ASSERT_EQ(getsockopt(v6.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, &len), 0);
    EXPECT_EQ(value, IP_PMTUDISC_DO);
}

}  // namespace korvane::udp_batch_test
