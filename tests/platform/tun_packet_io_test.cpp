// The packet steps of the TUN loop, on a non-blocking datagram socket pair that stands in for the
// adapter's descriptor: one packet per step, "would block" as a value, the end as a size of 0.

#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace korvane::platform
