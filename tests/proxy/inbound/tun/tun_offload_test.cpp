/*
 * Tests the TUN offload helpers against an independent, deliberately plain reference.
 * offload_segment builds whole TCP segments with valid checksums from a Seg; tests join them, cut
 * super-segments apart or compare acknowledgements, and check the bytes against segments built the
 * same way. reference_sum supplies the checksums on the test's side, so an error in ones_sum
 * cannot hide itself. The last test covers the reuse of buffers by PacketPool.
 */
#include "proxy/inbound/tun/tun_offload.hpp"
#include "proxy/inbound/tun/packet_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace korvane::tun {
namespace {

namespace ip = boost::asio::ip;
using platform::TunOffload;
using Bytes = std::vector<uint8_t>;

// The sum as RFC 1071 writes it: big-endian 16-bit words, carries folded at the end.
uint16_t reference_sum(const Bytes& b) {
    // Returns the sum without complementing it. An odd last byte is the high half of a zero-padded
    // word: 12 34 56 gives 0x1234 + 0x5600 = 0x6834. The wide accumulator lets the carries wait
    // until the end.
    uint64_t s = 0;
    for (size_t i = 0; i < b.size(); i += 2) s += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
}

// ones_sum works on words as they lie in memory, the reference on big-endian values. On a
// little-endian machine 0x1234 becomes 0x3412 here; on a big-endian one it stays. Ones' complement
// addition gives the same bytes in either order, so the two results can be compared after this.
uint16_t in_memory_order(uint16_t big_endian) {
    uint8_t b[2] = {uint8_t(big_endian >> 8), uint8_t(big_endian)};
    uint16_t v;
    std::memcpy(&v, b, 2);
    return v;
}

// The defaults describe a plain ACK segment carrying sequence numbers 1000 to 1999, so the next
// one of its connection has seq 2000. Tests name just the fields that differ, in the order
// declared here, as designated initializers require.
struct Seg {
    bool v6 = false;
    uint16_t sport = 443, dport = 40000;
    uint32_t seq = 1000, ack = 77;
    uint8_t flags = 0x10;
    size_t payload = 1000;
    uint16_t window = 0x1000;
    uint16_t id = 0;
};

// Takes the addresses from the packet but the TCP length from the size of the vector, not from the
// header's length field. An IPv4 header is taken to be 20 bytes, without options. For IPv6 the
// length has 32 bits, of which the upper two bytes stay zero here.
Bytes pseudo_of(const Bytes& p) {
    bool v6 = (p[0] >> 4) == 6;
    size_t ipl = v6 ? 40 : 20, len = p.size() - ipl;
    Bytes ps(p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 40 : 20));
    if (v6)
        ps.insert(ps.end(), {0, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 6});
    else
        ps.insert(ps.end(), {0, 6, uint8_t(len >> 8), uint8_t(len)});
    return ps;
}

// Whether the TCP checksum of a whole packet verifies.
bool tcp_checksum_ok(const Bytes& p) {
    // The stored checksum is part of what is summed, and a value added to its complement gives
    // 0xffff.
    Bytes all = pseudo_of(p);
    all.insert(all.end(), p.begin() + ((p[0] >> 4) == 6 ? 40 : 20), p.end());
    return reference_sum(all) == 0xffff;
}

// A TCP segment with valid checksums; its payload bytes count up from its sequence number.
Bytes offload_segment(const Seg& s) {
    size_t ipl = s.v6 ? 40 : 20;
    Bytes p(ipl + 20 + s.payload);
    if (s.v6) {
        p[0] = 0x60;
        p[4] = uint8_t((20 + s.payload) >> 8);
        p[5] = uint8_t(20 + s.payload);
        p[6] = 6;
        p[7] = 64;
        auto a = ip::make_address_v6("2001:db8::7").to_bytes(), b = ip::make_address_v6("fd00::2").to_bytes();
        std::copy(a.begin(), a.end(), p.begin() + 8);
        std::copy(b.begin(), b.end(), p.begin() + 24);
    } else {
        p[0] = 0x45;
        p[2] = uint8_t(p.size() >> 8);
        p[3] = uint8_t(p.size());
        p[4] = uint8_t(s.id >> 8);
        p[5] = uint8_t(s.id);
        p[6] = 0x40;  // DF
        p[8] = 64;
        p[9] = 6;
        Bytes addrs = {203, 0, 113, 7, 10, 0, 0, 2};
        std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
        // Taken once the other header fields are in place and while bytes 10 and 11 are still
        // zero; setting a field after this would make the header checksum wrong.
        uint16_t h = static_cast<uint16_t>(~reference_sum(Bytes(p.begin(), p.begin() + 20)));
        p[10] = uint8_t(h >> 8);
        p[11] = uint8_t(h);
    }
    uint8_t* t = p.data() + ipl;
    t[0] = uint8_t(s.sport >> 8), t[1] = uint8_t(s.sport), t[2] = uint8_t(s.dport >> 8), t[3] = uint8_t(s.dport);
    for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(s.seq >> (24 - 8 * i)), t[8 + i] = uint8_t(s.ack >> (24 - 8 * i));
    // A data offset of 5 words: 20 bytes of TCP header, no options.
    t[12] = 0x50;
    t[13] = s.flags;
    t[14] = uint8_t(s.window >> 8), t[15] = uint8_t(s.window);
    // Tying the bytes to the sequence number makes joined neighbours run on without a break: seq
    // 1000 starts at 0xe8, and seq 2000 starts where its last byte left off. A misplaced piece
    // therefore shows in the payload.
    for (size_t i = 0; i < s.payload; ++i) t[20 + i] = uint8_t(s.seq + i);
    // Comes last, since it covers the finished header and payload, with the checksum field still
    // zero.
    uint16_t c = static_cast<uint16_t>(~reference_sum([&] {
        Bytes all = pseudo_of(p);
        all.insert(all.end(), p.begin() + static_cast<long>(ipl), p.end());
        return all;
    }()));
    t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
    return p;
}

// The lengths sit on and around multiples of 8 and 16, where a sum taken in wide steps changes
// over to its tail, and reach up to 65535. The generator has a fixed seed, so a failure repeats.
TEST(TunOffload, OnesSumMatchesTheBigEndianSumAtEveryLengthAndSeed) {
    std::mt19937 rng(7);
    for (size_t len : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 1448, 1449, 65535}) {
        Bytes b(len);
        for (auto& x : b) x = uint8_t(rng());
        uint16_t seed = uint16_t(rng());
        Bytes seeded = {uint8_t(seed >> 8), uint8_t(seed)};
        seeded.insert(seeded.end(), b.begin(), b.end());
        // A seed is a leading word; an odd tail a high byte.
        EXPECT_EQ(ones_sum(b, in_memory_order(seed)), in_memory_order(reference_sum(seeded))) << len;
    }
}

TEST(TunOffload, CompletesAnOpenChecksumFromThePseudoHeaderSum) {
    for (bool v6 : {false, true}) {
        // With 1449 bytes of payload the summed part has an odd length in both families.
        Bytes whole = offload_segment({.v6 = v6, .payload = 1449});
        size_t ipl = v6 ? 40 : 20;
        Bytes open = whole;
        // An open checksum holds the pseudo-header sum, not complemented. Completing it means
        // summing from csum_start to the end, this field included, and storing the complement,
        // which must give back the original packet.
        uint16_t pseudo = reference_sum(pseudo_of(open));
        open[ipl + 16] = uint8_t(pseudo >> 8);
        open[ipl + 17] = uint8_t(pseudo);
        TunOffload off{.needs_csum = true, .csum_start = uint16_t(ipl), .csum_offset = 16};
        ASSERT_TRUE(complete_checksum(open, off));
        EXPECT_EQ(open, whole) << v6;

        Bytes untouched = open;
        // Without needs_csum there is nothing to do, which counts as success and leaves the bytes
        // alone.
        EXPECT_TRUE(complete_checksum(open, TunOffload{}));
        EXPECT_EQ(open, untouched);
        // Places the field beyond the end of the packet, so completion has to refuse.
        off.csum_offset = uint16_t(open.size());
        EXPECT_FALSE(complete_checksum(open, off));
    }
}

// Three segments of 1000, 1000 and 10 bytes become one frame with 2010 bytes of payload behind a
// single pair of headers. The headers have to be brought up to date with each join: length, flags,
// window and, for IPv4, the header checksum.
TEST(TunOffload, JoinsTheNextSegmentsOfAConnectionIntoOneSuperSegment) {
    for (bool v6 : {false, true}) {
        Bytes frame = offload_segment({.v6 = v6, .seq = 1000});
        TunOffload off;
        ASSERT_TRUE(join_segment(frame, off, offload_segment({.v6 = v6, .seq = 2000, .window = 0x2000})));
        ASSERT_TRUE(join_segment(frame, off, offload_segment({.v6 = v6, .seq = 3000, .flags = 0x18, .payload = 10, .window = 0x3000})));
        size_t ipl = v6 ? 40 : 20;
        EXPECT_EQ(off.gso, v6 ? TunOffload::Gso::tcp6 : TunOffload::Gso::tcp4);
        // Stays at the size of the first segment; the short last one does not change it.
        EXPECT_EQ(off.gso_size, 1000);
        EXPECT_EQ(off.hdr_len, ipl + 20);
        ASSERT_EQ(frame.size(), ipl + 20 + 2010);
        // The pattern runs across both seams without a jump, so nothing was lost, repeated or left
        // between the pieces.
        for (size_t i = 0; i < 2010; ++i) ASSERT_EQ(frame[ipl + 20 + i], uint8_t(1000 + i)) << i;
        EXPECT_EQ(frame[ipl + 13], 0x18);  // the last segment's push
        EXPECT_EQ(frame[ipl + 14], 0x30);  // and the newest window
        if (v6) {
            EXPECT_EQ(size_t(frame[4] << 8 | frame[5]), frame.size() - 40);
        } else {
            // 20 + 20 + 2010 = 2050, stored as 08 02. The header checksum covers this field, so it
            // has to be renewed as well.
            EXPECT_EQ(size_t(frame[2] << 8 | frame[3]), frame.size());
            EXPECT_EQ(reference_sum(Bytes(frame.begin(), frame.begin() + 20)), 0xffff);
        }
        // The checksum is left open for the system; completed, it covers the whole.
        EXPECT_TRUE(complete_checksum(frame, off));
        EXPECT_TRUE(tcp_checksum_ok(frame));
    }
}

// The entries differ from the segment that would be accepted, seq 2000 with 1000 bytes, in one
// respect apiece. A refusal must leave both the frame and the offload description as they were,
// because the caller still has to send them.
TEST(TunOffload, LeavesAloneWhatIsNotTheNextSegment) {
    struct Case {
        std::string what;
        Seg next;
    } cases[] = {
        {"another port", {.sport = 444, .seq = 2000}},
        {"a gap", {.seq = 2001}},
        {"another acknowledgement", {.seq = 2000, .ack = 78}},
        {"a FIN", {.seq = 2000, .flags = 0x11}},
        {"a larger segment", {.seq = 2000, .payload = 1001}},
        {"no payload", {.seq = 2000, .payload = 0}},
        {"another family", {.v6 = true, .seq = 2000}},
    };
    for (const auto& c : cases) {
        Bytes frame = offload_segment({});
        TunOffload off;
        EXPECT_FALSE(join_segment(frame, off, offload_segment(c.next))) << c.what;
        EXPECT_EQ(frame, offload_segment({})) << c.what;
        EXPECT_EQ(off.gso, TunOffload::Gso::none) << c.what;
    }
    // Nothing follows a short segment, and nothing goes past 64 KiB.
    Bytes frame = offload_segment({.payload = 500});
    // The frame ends at 1500, then at 2000. The 100 bytes are shorter than gso_size and so can
    // only be the end: the segment at 2100 is refused although it is next in sequence and of the
    // same size.
    TunOffload off;
    EXPECT_TRUE(join_segment(frame, off, offload_segment({.seq = 1500, .payload = 500})));
    EXPECT_TRUE(join_segment(frame, off, offload_segment({.seq = 2000, .payload = 100})));
    EXPECT_FALSE(join_segment(frame, off, offload_segment({.seq = 2100, .payload = 100})));
    // Two pieces make 60040 bytes with headers, which a 16-bit length can hold; a third would make
    // 90040.
    Bytes big = offload_segment({.payload = 30000});
    TunOffload big_off;
    EXPECT_TRUE(join_segment(big, big_off, offload_segment({.seq = 31000, .payload = 30000})));
    EXPECT_FALSE(join_segment(big, big_off, offload_segment({.seq = 61000, .payload = 30000})));
    // A SYN starts nothing.
    Bytes syn = offload_segment({.flags = 0x12});
    TunOffload syn_off;
    EXPECT_FALSE(join_segment(syn, syn_off, offload_segment({.seq = 2000})));
}

// Each segment cut from a super-segment is the segment the sender would have sent on its own,
// byte for byte (the reference builds it with RFC 1071 sums).
TEST(TunOffload, CutsASuperSegmentIntoTheSegmentsTheSenderWouldHaveSent) {
    struct Case {
        std::string what;
        size_t payload, mss;
        uint8_t flags;
    } cases[] = {
        {"a short last segment, PSH and FIN", 3010, 1000, 0x19},
        {"whole segments, CWR", 3000, 1000, 0x90},
        {"one segment", 700, 1000, 0x18},
        {"a full 64 KiB", 65535 - 60, 1448, 0x18},
    };
    for (const auto& c : cases) {
        for (bool v6 : {false, true}) {
            size_t payload = c.payload;
            // Both counters start just below their wrap. The IPv4 id goes 0xfffe, 0xffff, 0, and
            // in the 64 KiB case the sequence number passes zero inside the third segment, so the
            // fourth starts at 248.
            Bytes frame = offload_segment({.v6 = v6, .seq = 0xfffff000, .flags = c.flags, .payload = payload,
                                           .id = 0xfffe});
            // The system leaves the checksum open; the cut does not read it.
            frame[(v6 ? 40 : 20) + 16] = 0x12;
            // The headers really take 40 bytes for IPv4 and 60 for IPv6, while hdr_len says 47 and
            // 67. The cut has to measure the headers itself; trusting the hint would take 7 bytes
            // of payload for header.
            TunOffload off{.gso = v6 ? TunOffload::Gso::tcp6 : TunOffload::Gso::tcp4,
                           .hdr_len = uint16_t((v6 ? 40 : 20) + 20 + 7),  // a hint that reaches into the payload
                           .gso_size = uint16_t(c.mss),
                           .needs_csum = true,
                           .csum_start = uint16_t(v6 ? 40 : 20),
                           .csum_offset = 16};
            auto cut = super_segment(frame, off);
            ASSERT_TRUE(cut) << c.what << v6;
            // Rounded up: 3010 bytes at 1000 make 4 segments, the last with 10 bytes, and 700
            // bytes make one.
            size_t count = (payload + c.mss - 1) / c.mss;
            ASSERT_EQ(cut->count(), count) << c.what << v6;
            size_t total = 0;
            for (size_t i = 0; i < count; ++i) {
                size_t len = std::min(c.mss, payload - i * c.mss);
                bool first = i == 0, last = i + 1 == count;
                uint8_t flags = c.flags;
                // FIN and PSH belong to the end of the data, so they stay on the last segment
                // alone: 0x19 is sent as 0x10 three times and then as 0x19.
                if (!last) flags &= uint8_t(~0x09);
                // CWR is a one-time signal and stays on the first segment alone: 0x90, then 0x10
                // on those after it.
                if (!first) flags &= uint8_t(~0x80);
                Bytes want = offload_segment({.v6 = v6,
                                              .seq = uint32_t(0xfffff000 + i * c.mss),
                                              .flags = flags,
                                              .payload = len,
                                              .id = uint16_t(0xfffe + i)});
                ASSERT_EQ(cut->size(i), want.size()) << c.what << v6 << i;
                // Filled with a marker, so that a header byte the cut forgets to write does not
                // pass for a zero.
                Bytes got(cut->size(i), 0xee);
                cut_segment(frame, *cut, i, got.data());
                ASSERT_EQ(got, want) << c.what << " v6=" << v6 << " segment " << i;
                EXPECT_TRUE(tcp_checksum_ok(got)) << c.what << v6 << i;
                total += len;
            }
            EXPECT_EQ(total, payload);
        }
    }
}

TEST(TunOffload, CutsNoneButATcpSuperSegmentOfPlainHeaders) {
    // A description that fits a plain segment of the given family, so the refusals below come from
    // the packet, the family or the field changed afterwards.
    auto gso = [](bool v6) {
        return TunOffload{.gso = v6 ? TunOffload::Gso::tcp6 : TunOffload::Gso::tcp4, .hdr_len = 40, .gso_size = 1000};
    };
    EXPECT_FALSE(super_segment(offload_segment({.payload = 3000}), TunOffload{}));
    EXPECT_FALSE(super_segment(offload_segment({.payload = 3000}), gso(true))) << "the other family";
    EXPECT_FALSE(super_segment(offload_segment({.flags = 0x12, .payload = 3000}), gso(false))) << "a SYN";
    EXPECT_FALSE(super_segment(offload_segment({.flags = 0x14, .payload = 3000}), gso(false))) << "a RST";
    EXPECT_FALSE(super_segment(offload_segment({.payload = 0}), gso(false))) << "no payload";
    TunOffload zero = gso(false);
    // The number of segments is the payload divided by this size, so zero has to be refused before
    // any division.
    zero.gso_size = 0;
    EXPECT_FALSE(super_segment(offload_segment({.payload = 3000}), zero));
    Bytes options = offload_segment({.payload = 3000});
    // A header length of 6 words, 24 bytes, would move the TCP header away from byte 20.
    options[0] = 0x46;
    EXPECT_FALSE(super_segment(options, gso(false))) << "IPv4 options";
    Bytes fragment = offload_segment({.payload = 3000});
    // Sets the more-fragments bit beside DF; a fragment need not hold the whole TCP segment.
    fragment[6] |= 0x20;
    EXPECT_FALSE(super_segment(fragment, gso(false))) << "a fragment";
    Bytes extension = offload_segment({.v6 = true, .payload = 3000});
    extension[6] = 0;  // hop-by-hop options first
    EXPECT_FALSE(super_segment(extension, gso(true))) << "an IPv6 extension header";
    Bytes shorter = offload_segment({.payload = 3000});
    // The header still says 3040 bytes while the buffer has 3039.
    shorter.pop_back();
    EXPECT_FALSE(super_segment(shorter, gso(false))) << "a length that disagrees";
}

// The older acknowledgement has ack 77 and window 0x1000. The newer one may replace it if it tells
// the sender strictly more. An exact duplicate has to survive, because TCP senders count
// duplicates to detect loss; dropping it would delay a retransmission.
TEST(TunOffload, ABareAcknowledgementSupersedesTheOneBeforeIt) {
    struct Case {
        std::string what;
        Seg newer;
        bool supersedes;
    } cases[] = {
        {"more acknowledged", {.ack = 5000, .payload = 0}, true},
        {"as much, larger window", {.ack = 77, .payload = 0, .window = 0x1001}, true},
        {"the same again (a duplicate)", {.ack = 77, .payload = 0}, false},
        {"as much, smaller window", {.ack = 77, .payload = 0, .window = 0x0fff}, false},
        {"less acknowledged", {.ack = 76, .payload = 0, .window = 0x2000}, false},
        {"carrying data", {.ack = 5000, .payload = 1}, false},
        {"a FIN", {.ack = 5000, .flags = 0x11, .payload = 0}, false},
        {"another connection", {.dport = 40001, .ack = 5000, .payload = 0}, false},
        {"another family", {.v6 = true, .ack = 5000, .payload = 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supersedes_ack(offload_segment({.payload = 0}), offload_segment(c.newer)), c.supersedes) << c.what;
    // Sequence numbers wrap.
    EXPECT_TRUE(supersedes_ack(offload_segment({.ack = 0xfffffff0, .payload = 0}), offload_segment({.ack = 0x10, .payload = 0})));
    // Compared by distance modulo 2^32: from 0xfffffff0 to 0x10 is 0x20 forward, so that is newer,
    // while the way back is 0xffffffe0, negative as a signed number, and so older.
    EXPECT_FALSE(supersedes_ack(offload_segment({.ack = 0x10, .payload = 0}), offload_segment({.ack = 0xfffffff0, .payload = 0})));
    // Nor is a segment with data superseded.
    EXPECT_FALSE(supersedes_ack(offload_segment({.payload = 10}), offload_segment({.ack = 5000, .payload = 0})));
}

// The pool keeps two buffers, and the test holds both to see that further copies get memory of
// their own. Reuse is recognised by the address of the data, so `room` is remembered while the
// first buffer is still held.
TEST(PacketPool, GivesABufferAgainOnlyOnceNobodyHoldsIt) {
    PacketPool pool(2);
    const uint8_t big[4096] = {1, 2, 3};
    proxy::Payload first = pool.copy(big);
    const uint8_t* room = first->data();
    proxy::Payload second = pool.copy({big, 10});
    EXPECT_NE(second->data(), room);
    EXPECT_EQ(second->size(), 10u);

    // Past what it keeps, a buffer is its own; none of the held ones is given out.
    proxy::Payload third = pool.copy({big, 5});
    EXPECT_NE(third->data(), room);
    EXPECT_NE(third.get(), second.get());
    // Released at once, so the next copy may reuse this one, but not a buffer somebody still
    // holds.
    third.reset();
    proxy::Payload fourth = pool.copy({big, 6});
    EXPECT_NE(fourth.get(), first.get());
    EXPECT_NE(fourth.get(), second.get());
    fourth.reset();

    // Let go, the first comes back with its room and nothing of what it held.
    first.reset();
    PacketPool::Buffer again = pool.take();
    EXPECT_TRUE(again->empty());
    // The capacity of the 4096-byte copy survives while the contents are cleared, so refilling
    // needs no new allocation up to that size.
    EXPECT_GE(again->capacity(), sizeof big);
    EXPECT_EQ(again->data(), room);
    // The payload still held must not have changed while the other buffer went round.
    EXPECT_EQ(std::vector<uint8_t>(second->begin(), second->end()), std::vector<uint8_t>(big, big + 10));
}

}  // namespace
}  // namespace korvane::tun
