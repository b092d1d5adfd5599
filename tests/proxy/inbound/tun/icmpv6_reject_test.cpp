/*
 * Checks which dropped IPv6 packets are answered with an ICMPv6 unreachable message, and how that
 * answer is laid out. v6_packet builds a packet, expect_reject_of compares the answer with it
 * field by field, and the tests supply the sizes and the cases that must stay unanswered. The
 * checksum is covered in two steps: an answer's stored value against icmpv6_checksum, and
 * icmpv6_checksum against a sum worked out by hand.
 */
#include "proxy/inbound/tun/icmpv6_reject.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/address_v6.hpp>

namespace korvane::tun {
namespace {

namespace ip = boost::asio::ip;

// An IPv6 packet of `total` bytes from `src` to `dst`; `next` and the first payload byte as given.
std::vector<uint8_t> v6_packet(size_t total, const char* src, const char* dst, uint8_t next = 6,
                               uint8_t first_payload_byte = 0) {
    // `total` has to be at least 40: both addresses are copied in whatever the size, up to byte
    // 39.
    std::vector<uint8_t> p(total, 0xab);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    size_t payload = total >= 40 ? total - 40 : 0;
    // Big-endian length without the 40-byte header: a packet of 1500 has 1460 = 0x05b4, stored as
    // 05 b4.
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = next;
    // Differs from the 64 an answer must carry, so a hop limit copied from the dropped packet
    // would be noticed.
    p[7] = 57;
    auto s = ip::make_address_v6(src).to_bytes();
    auto d = ip::make_address_v6(dst).to_bytes();
    std::copy(s.begin(), s.end(), p.begin() + 8);
    std::copy(d.begin(), d.end(), p.begin() + 24);
    if (total > 40) p[40] = first_payload_byte;
    return p;
}

void expect_reject_of(const std::vector<uint8_t>& dropped, size_t quoted) {
    auto r = build_icmpv6_reject(dropped);
    // Leaves this helper before the null result is read; the calling test goes on with its next
    // packet.
    ASSERT_TRUE(r);
    const auto& o = *r;
    ASSERT_EQ(o.size(), 40 + 8 + quoted);
    EXPECT_EQ(o[0], 0x60);
    EXPECT_EQ(o[1] | o[2] | o[3], 0);
    EXPECT_EQ(size_t(o[4] << 8 | o[5]), 8 + quoted);
    EXPECT_EQ(o[6], 58);
    EXPECT_EQ(o[7], 64);
    EXPECT_TRUE(std::equal(o.begin() + 8, o.begin() + 24, dropped.begin() + 24));   // source: the old destination
    EXPECT_TRUE(std::equal(o.begin() + 24, o.begin() + 40, dropped.begin() + 8));   // destination: the old source
    EXPECT_EQ(o[40], 1);
    EXPECT_EQ(o[41], 0);
    EXPECT_EQ(o[44] | o[45] | o[46] | o[47], 0);
    EXPECT_TRUE(std::equal(o.begin() + 48, o.end(), dropped.begin()));
    // A correct checksum makes the sum over the whole message, checksum included, zero.
    std::vector<uint8_t> zeroed(o.begin() + 40, o.end());
    // The field is cleared before summing again, since the stored value was computed with zeros in
    // its place.
    uint16_t stored = static_cast<uint16_t>(zeroed[2] << 8 | zeroed[3]);
    zeroed[2] = zeroed[3] = 0;
    EXPECT_EQ(icmpv6_checksum(std::span<const uint8_t, 16>(o.data() + 8, 16),
                              std::span<const uint8_t, 16>(o.data() + 24, 16), zeroed),
              stored);
}

TEST(Icmpv6Reject, QuotesAtMostWhatFitsTheMinimumMtu) {
    // 1280 - 40 - 8 leaves 1232 bytes to quote. The packet of 1272 is cut too, because with both
    // headers it would make 1320.
    expect_reject_of(v6_packet(1500, "fd00::1", "2001:db8::7"), 1232);
    expect_reject_of(v6_packet(100, "fd00::1", "2001:db8::7"), 100);
    expect_reject_of(v6_packet(40, "fd00::1", "2001:db8::7", 59), 40);
    expect_reject_of(v6_packet(1272, "fd00::1", "2001:db8::7"), 1232);
}

TEST(Icmpv6Reject, ChecksumMatchesAKnownValue) {
    // Pseudo-header of ::1 to ::1, an echo request of 8 bytes: the sum worked out by hand.
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    std::vector<uint8_t> echo = {128, 0, 0, 0, 0, 1, 0, 1};
    // 1 + 1 + 8 + 58 + 0x8000 + 1 + 1 = 0x8046; complement 0x7fb9
    EXPECT_EQ(icmpv6_checksum(one, one, echo), 0x7fb9);
}

TEST(Icmpv6Reject, NoAnswerWhereNoneMaySeeOrNoneIsPossible) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
    };
    // The extension header fills bytes 40 to 47, so the ICMPv6 type sits at 48, and the type has
    // to be looked for there, not at 40.
    auto frag_then_icmp_error = v6_packet(64, "fd00::1", "2001:db8::7", 44);
    frag_then_icmp_error[40] = 58;  // fragment header, offset 0, then ICMPv6
    frag_then_icmp_error[42] = frag_then_icmp_error[43] = 0;
    frag_then_icmp_error[48] = 3;  // time exceeded
    auto hop_by_hop_then_icmp_error = v6_packet(64, "fd00::1", "2001:db8::7", 0);
    hop_by_hop_then_icmp_error[40] = 58;
    // The length byte counts units of 8 beyond the first 8, so zero puts the next header at 48.
    hop_by_hop_then_icmp_error[41] = 0;  // 8 bytes of options
    hop_by_hop_then_icmp_error[48] = 1;
    Case cases[] = {
        {"3 bytes", {0x60, 0, 0}},
        {"shorter than the header", std::vector<uint8_t>(39, 0x60)},
        {"IPv4", std::vector<uint8_t>(60, 0x45)},
        {"an ICMPv6 error", v6_packet(100, "fd00::1", "2001:db8::7", 58, 1)},
        {"an ICMPv6 packet too big", v6_packet(100, "fd00::1", "2001:db8::7", 58, 2)},
        {"an ICMPv6 error behind a fragment header", frag_then_icmp_error},
        {"an ICMPv6 error behind hop-by-hop options", hop_by_hop_then_icmp_error},
        {"a multicast destination", v6_packet(100, "fd00::1", "ff02::1")},
        {"an unspecified source", v6_packet(100, "::", "2001:db8::7")},
        {"a multicast source", v6_packet(100, "ff05::2", "2001:db8::7")},
    };
    for (const auto& c : cases) EXPECT_FALSE(build_icmpv6_reject(c.packet)) << c.what;
    // Informational messages are answered like any packet.
    expect_reject_of(v6_packet(100, "fd00::1", "2001:db8::7", 58, 128), 100);
}

}  // namespace
}  // namespace korvane::tun
