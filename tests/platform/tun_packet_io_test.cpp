// The packet steps of the TUN loop, on a non-blocking datagram socket pair that stands in for the
// adapter's descriptor: one packet per step, "would block" as a value, the end as a size of 0.

#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

TEST(TunPacketIo, MovesOnePacketPerStepAndAnswersWouldBlockAsAValue) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    std::array<uint8_t, 64> buf{};

    auto empty = read_tun_packet(fds[1], buf);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());

    const std::vector<uint8_t> first{0x45, 1, 2}, second{0x60, 3};
    ASSERT_TRUE(write_tun_packet(fds[0], first).value());
    ASSERT_TRUE(write_tun_packet(fds[0], second).value());
    auto one = read_tun_packet(fds[1], buf);
    ASSERT_TRUE(one.ok() && one->has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(**one)), first);
    auto two = read_tun_packet(fds[1], buf);
    ASSERT_TRUE(two.ok() && two->has_value());
    EXPECT_EQ(**two, second.size());

    // A full peer: the write is refused as "would block", never as a failure.
    std::vector<uint8_t> big(4096, 0);
    Result<bool> w = true;
    for (int i = 0; i < 100000 && w.ok() && *w; ++i) w = write_tun_packet(fds[0], big);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(*w);

    ::close(fds[0]);
    std::vector<uint8_t> drain(4096);
    Result<std::optional<size_t>> end = std::optional<size_t>(1);
    for (int i = 0; i < 100000 && end.ok() && end->has_value() && **end != 0; ++i) end = read_tun_packet(fds[1], drain);
    ASSERT_TRUE(end.ok() && end->has_value());
    EXPECT_EQ(**end, 0u);

    ::close(fds[1]);
    EXPECT_FALSE(write_tun_packet(-1, first).ok());
    EXPECT_FALSE(read_tun_packet(-1, buf).ok());
}

// With offloads each packet travels behind a header that says how it is segmented and which
// checksum is open; what one side writes the other reads back as it was.
TEST(TunPacketIo, CarriesTheOffloadHeaderInFrontOfEachPacket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    constexpr size_t kHeader = 10;
    struct Case {
        TunOffload offload;
        size_t size;
    } cases[] = {
        {TunOffload{}, 60},
        {TunOffload{.needs_csum = true, .csum_start = 20, .csum_offset = 6}, 48},
        {TunOffload{.gso = TunOffload::Gso::tcp4, .hdr_len = 40, .gso_size = 1448, .needs_csum = true,
                    .csum_start = 20, .csum_offset = 16},
         40 + 3 * 1448},
        {TunOffload{.gso = TunOffload::Gso::tcp6, .hdr_len = 60, .gso_size = 1000, .needs_csum = true,
                    .csum_start = 40, .csum_offset = 16},
         60 + 2500},
    };
    std::vector<uint8_t> buf(8192);
    for (const auto& c : cases) {
        std::vector<uint8_t> packet(c.size);
        for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 7);
        ASSERT_TRUE(write_tun_packet(fds[0], kHeader, c.offload, packet).value());
        TunOffload got;
        auto n = read_tun_packet(fds[1], kHeader, buf, got);
        ASSERT_TRUE(n.ok() && n->has_value());
        ASSERT_EQ(**n, packet.size());
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buf.begin()));
        EXPECT_EQ(got.gso, c.offload.gso);
        EXPECT_EQ(got.hdr_len, c.offload.hdr_len);
        EXPECT_EQ(got.gso_size, c.offload.gso_size);
        EXPECT_EQ(got.needs_csum, c.offload.needs_csum);
        EXPECT_EQ(got.csum_start, c.offload.csum_start);
        EXPECT_EQ(got.csum_offset, c.offload.csum_offset);
    }
    // Without a header the calls are the plain ones.
    std::vector<uint8_t> plain{0x45, 9};
    ASSERT_TRUE(write_tun_packet(fds[0], 0, TunOffload{}, plain).value());
    TunOffload none;
    auto n = read_tun_packet(fds[1], 0, buf, none);
    ASSERT_TRUE(n.ok() && n->has_value());
    EXPECT_EQ(**n, plain.size());
    // A frame no longer than its header is no packet.
    std::vector<uint8_t> stub(kHeader, 0);
    ASSERT_TRUE(write_tun_packet(fds[0], stub).value());
    EXPECT_FALSE(read_tun_packet(fds[1], kHeader, buf, none).ok());
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace korvane::platform
