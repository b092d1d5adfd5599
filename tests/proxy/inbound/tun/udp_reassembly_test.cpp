/*
 * Checks that UdpReassembly puts IP fragments of UDP datagrams back together, and that it says why
 * when it gives one up. The fragments helper cuts a packet from test_packets into IPv4 or IPv6
 * fragments, and the tests feed these to add() with a time of their choosing. What add() returns
 * holds the finished datagram, if that fragment completed it, and the datagrams lost. pending()
 * and held_bytes() then show whether the state was released.
 */
#include "proxy/inbound/tun/udp_reassembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "proxy/inbound/tun/tun_packets.hpp"

namespace korvane::tun {
namespace {

using namespace std::chrono_literals;
using test_packets::Bytes;
namespace ip = boost::asio::ip;
using Clock = UdpReassembly::Clock;

const proxy::SocketAddr kSrc4{ip::make_address("10.0.0.1"), 40000}, kDst4{ip::make_address("10.78.0.1"), 7000};
const proxy::SocketAddr kSrc6{ip::make_address("fd00::1"), 40000}, kDst6{ip::make_address("fd99::1"), 7000};

// Position and length both enter the bytes, so payloads of 3000 and 2999 bytes differ from the
// start (0xb8 against 0xb7), and a piece put back 8 bytes off changes its values by 56.
std::string payload_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + n);
    return s;
}

// The fragments a sender's stack cuts a whole packet into: `piece` bytes of the IP payload each
// (a multiple of 8), identification `id`.
std::vector<Bytes> fragments(const Bytes& whole, size_t piece, uint32_t id) {
    std::vector<Bytes> out;
    const bool v4 = whole[0] >> 4 == 4;
    const size_t head = v4 ? 20 : 40;
    const size_t body = whole.size() - head;
    // Offsets run over the IP payload, UDP header included. A 3000-byte datagram cut at 1480 has
    // 3008 such bytes, giving pieces of 1480, 1480 and 48 at offsets 0, 1480 and 2960.
    for (size_t off = 0; off < body; off += piece) {
        size_t n = std::min(piece, body - off);
        bool more = off + n < body;
        Bytes f(whole.begin(), whole.begin() + head);
        if (v4) {
            size_t total = head + n;
            f[2] = uint8_t(total >> 8), f[3] = uint8_t(total);
            f[4] = uint8_t(id >> 8), f[5] = uint8_t(id);
            // IPv4 stores the offset in units of 8, below the more-fragments bit 0x2000: offset
            // 1480 becomes 185, and the field 0x20b9.
            uint16_t field = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
            f[6] = uint8_t(field >> 8), f[7] = uint8_t(field);
            // The copied header still holds the whole packet's checksum, which must be zeroed
            // before the new sum is taken.
            f[10] = f[11] = 0;
            uint16_t sum = test_packets::ones_sum({}, f.data(), 20);
            f[10] = uint8_t(sum >> 8), f[11] = uint8_t(sum);
        } else {
            size_t plen = 8 + n;
            f[4] = uint8_t(plen >> 8), f[5] = uint8_t(plen);
            f[6] = 44;
            // The IPv6 offset sits in the upper 13 bits, so a multiple of 8 goes in unshifted and
            // leaves the lowest bit for more-fragments: 1232 gives 0x04d1.
            uint16_t field = static_cast<uint16_t>(off | (more ? 1 : 0));
            // The fixed header now names 44, the fragment header, and the real protocol moves in
            // here. It is written as 17, so an IPv6 packet given to this helper must be UDP.
            Bytes fh = {17, 0, uint8_t(field >> 8), uint8_t(field),
                        uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
            f.insert(f.end(), fh.begin(), fh.end());
        }
        f.insert(f.end(), whole.begin() + head + off, whole.begin() + head + off + n);
        out.push_back(std::move(f));
    }
    return out;
}

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(UdpReassembly, WholeDatagramsOfEverySizeComeBackFromTheirFragmentsInAnyOrder) {
    struct Case {
        proxy::SocketAddr src, dst;
        size_t size, piece;
        bool shuffled;
    };
    const Case cases[] = {
        {kSrc4, kDst4, 16000, 1480, false},  // eleven fragments at MTU 1,500
        {kSrc4, kDst4, 65507, 1184, true},   // the largest, at MTU 1,208, out of order
        {kSrc6, kDst6, 16000, 1232, false},
        {kSrc6, kDst6, 65507, 1232, true},   // more than the IPv6 payload length holds once whole
        {kSrc4, kDst4, 9, 8, false},         // three fragments, the last a single byte
    };
    // The fixed seed keeps the shuffled order the same from run to run.
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes from {}", c.size, c.src.ip.to_string()));
        auto frags = fragments(test_packets::udp_packet(c.src, c.dst, payload_of(c.size)), c.piece, 0x1234);
        if (c.shuffled) std::shuffle(frags.begin(), frags.end(), rng);
        UdpReassembly r;
        auto now = Clock::now();
        std::optional<WholeDatagram> whole;
        for (size_t i = 0; i < frags.size(); ++i) {
            ASSERT_TRUE(UdpReassembly::is_udp_fragment(frags[i]));
            auto out = r.add(frags[i], now);
            EXPECT_TRUE(out.lost.empty());
            ASSERT_EQ(out.whole.has_value(), i + 1 == frags.size());
            whole = std::move(out.whole);
        }
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->src, c.src.ip);
        EXPECT_EQ(whole->dst, c.dst.ip);
        EXPECT_EQ(whole->src_port, c.src.port);
        EXPECT_EQ(whole->dst_port, c.dst.port);
        EXPECT_EQ(text(whole->payload), payload_of(c.size));
        EXPECT_EQ(r.pending(), 0u);
        EXPECT_EQ(r.held_bytes(), 0u);
    }
}

TEST(UdpReassembly, WholePacketsAndOtherProtocolsAreNoFragments) {
    EXPECT_FALSE(UdpReassembly::is_udp_fragment(test_packets::udp_packet(kSrc4, kDst4, "x")));
    EXPECT_FALSE(UdpReassembly::is_udp_fragment(test_packets::udp_packet(kSrc6, kDst6, "x")));
    // TCP fragments use the same offset and flag fields, so the protocol has to be looked at as
    // well.
    auto tcp = fragments(test_packets::tcp_segment(kSrc4, kDst4, 1, 0, 0x10, payload_of(3000)), 1480, 9);
    EXPECT_FALSE(UdpReassembly::is_udp_fragment(tcp[0]));
    EXPECT_FALSE(UdpReassembly::is_udp_fragment(Bytes{}));
    // Begins like an IPv4 header but ends after three bytes, so the length must be checked before
    // the fields are read.
    EXPECT_FALSE(UdpReassembly::is_udp_fragment(Bytes{0x45, 0, 0}));
}

// Every way a datagram is given up names its reason and, once its first fragment came, its ports.
TEST(UdpReassembly, DatagramsGivenUpSayWhy) {
    // The 4008 bytes of IP payload are cut at 0, 1480 and 2960, and the last piece is 1048 long.
    // The cases below each alter a copy of these.
    const auto frags4 = fragments(test_packets::udp_packet(kSrc4, kDst4, payload_of(4000)), 1480, 77);
    auto corrupt = frags4;
    corrupt[1].back() ^= 1;
    auto overlapping = frags4[1];
    // Byte 7 is the low byte of the offset field: going from 0xb9 to 0xb8 moves the start from
    // 1480 to 1472, while the first fragment reaches up to 1479.
    overlapping[7] -= 1;  // one 8-byte step earlier: into the first fragment
    auto uneven = frags4[1];
    uneven.pop_back();  // a middle fragment of a length not a multiple of 8
    uneven[3] -= 1;
    auto disagreeing = frags4.back();
    // Still a last fragment at offset 2960, now 1040 bytes long, so it puts the datagram's end at
    // 4000 where the unaltered one put it at 4008.
    disagreeing.resize(disagreeing.size() - 8);
    disagreeing[3] -= 8;
    struct Case {
        std::string name;
        std::vector<Bytes> sent;
        std::string reason;
        bool ports;
    };
    const Case cases[] = {
        {"checksum", corrupt, "its UDP checksum is wrong", true},
        {"overlap", {frags4[0], overlapping}, "its fragments overlap", true},
        {"uneven", {uneven}, "a fragment's length is not a multiple of 8", false},
        {"length", {frags4[0], frags4.back(), disagreeing}, "its fragments disagree on its length", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpReassembly r;
        std::vector<LostDatagram> lost;
        for (const auto& f : c.sent) {
            auto out = r.add(f, Clock::now());
            EXPECT_FALSE(out.whole);
            lost.insert(lost.end(), out.lost.begin(), out.lost.end());
        }
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].reason, c.reason);
        EXPECT_EQ(lost[0].src, kSrc4.ip);
        EXPECT_EQ(lost[0].dst, kDst4.ip);
        // The ports are in the UDP header, which travels in the first fragment. The uneven case
        // sends just a middle one, so its ports stay unset.
        EXPECT_EQ(lost[0].src_port.has_value(), c.ports);
        if (c.ports) {
            EXPECT_EQ(*lost[0].dst_port, kDst4.port);
        }
        EXPECT_EQ(r.pending(), 0u);
        EXPECT_EQ(r.held_bytes(), 0u);
    }
}

TEST(UdpReassembly, AFragmentTwiceIsNoNewsAndOthersDatagramsStayApart) {
    // Both datagrams have the same endpoints, so the identification, 1 or 2, is what keeps their
    // fragments apart.
    auto a = fragments(test_packets::udp_packet(kSrc4, kDst4, payload_of(3000)), 1480, 1);
    auto b = fragments(test_packets::udp_packet(kSrc4, kDst4, payload_of(2999)), 1480, 2);
    UdpReassembly r;
    auto now = Clock::now();
    EXPECT_FALSE(r.add(a[0], now).whole);
    EXPECT_FALSE(r.add(b[0], now).whole);
    EXPECT_FALSE(r.add(a[0], now).whole);
    // The repeated a[0] opened no third entry, and its datagram still completes below.
    EXPECT_EQ(r.pending(), 2u);
    EXPECT_FALSE(r.add(b[1], now).whole);
    auto one = r.add(b[2], now);
    ASSERT_TRUE(one.whole);
    EXPECT_EQ(text(one.whole->payload), payload_of(2999));
    EXPECT_FALSE(r.add(a[1], now).whole);
    auto other = r.add(a[2], now);
    ASSERT_TRUE(other.whole);
    EXPECT_EQ(text(other.whole->payload), payload_of(3000));
    EXPECT_TRUE(one.lost.empty() && other.lost.empty());
}

TEST(UdpReassembly, IncompleteDatagramsAgeOutAndTheirBytesAreBounded) {
    auto a = fragments(test_packets::udp_packet(kSrc4, kDst4, payload_of(16000)), 1480, 1);
    auto b = fragments(test_packets::udp_packet(kSrc6, kDst6, payload_of(16000)), 1232, 2);
    {
        UdpReassembly r(1 << 20, 15s);
        auto t0 = Clock::now();
        EXPECT_FALSE(r.add(a[0], t0).whole);
        EXPECT_TRUE(r.add(b[0], t0 + 14s).lost.empty());
        // Age counts from the IPv4 datagram's arrival at t0, and exactly 15 s is already too old.
        // The loss is reported while adding a fragment of another datagram, which began at 14 s
        // and so stays pending.
        auto out = r.add(b[1], t0 + 15s);
        ASSERT_EQ(out.lost.size(), 1u);
        EXPECT_EQ(out.lost[0].reason, "its fragments did not all arrive in time");
        EXPECT_EQ(out.lost[0].src, kSrc4.ip);
        EXPECT_EQ(r.pending(), 1u);
    }
    {
        // Room for ten fragments in all: the eleventh gives its datagram up.
        UdpReassembly r(10 * 1480, 15s);
        std::vector<LostDatagram> lost;
        for (const auto& f : a) {
            auto out = r.add(f, Clock::now());
            EXPECT_FALSE(out.whole);
            lost.insert(lost.end(), out.lost.begin(), out.lost.end());
        }
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].reason, "more than 14800 bytes of fragments wait to be put together");
        // Ten fragments fill the 14800 bytes exactly and are accepted; the eleventh would make
        // 16008. Had the datagram been dropped sooner, the fragments after it would still be held
        // here.
        EXPECT_EQ(r.held_bytes(), 0u);
    }
}

}  // namespace
}  // namespace korvane::tun
