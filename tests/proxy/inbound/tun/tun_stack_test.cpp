/*
 * Drives TunStack from both sides: hand-built IP packets go in through input() as an application's
 * traffic would, and what the stack sends is taken from next_output() and parsed. In between, the
 * tests act as the proxy, taking datagrams with recv_udp and connections with accept, and
 * answering through send_udp or the connection's stream. The bodies are coroutines run by
 * test::run_async, with the stack as a local, because a second one cannot be created while the
 * first lives. A coroutine cannot contain the plain return that ASSERT macros expand to, so the
 * bodies use EXPECT.
 */
#include "proxy/inbound/tun/tun_stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"
#include "proxy/inbound/tun/tun_packets.hpp"

namespace korvane::tun {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using namespace test_packets;

// An MTU of 1500 lets the 1449-byte datagram of the checksum test leave unfragmented: with 8 bytes
// of UDP header and 40 of IPv6 header it makes 1497.
StackSettings settings() {
    return StackSettings{.ipv4 = {ip::make_address_v4("10.0.0.1"), 24},
                         .ipv6 = {ip::make_address_v6("fd00::1"), 64},
                         .ipv4_mtu = 1500,
                         .ipv6_mtu = 1500};
}

proxy::SocketAddr sa(const char* ip, uint16_t port) { return {ip::make_address(ip), port}; }

// Neither remote address lies in the stack's own subnets, so delivery cannot depend on the
// destination being local. That destination must surface intact, because the reply has to carry it
// as its source for the application to match it to the request.
TEST(TunStack, DatagramsToAnyAddressArriveAndRepliesLeaveFromIt) {
    struct Case {
        proxy::SocketAddr app, remote;
    } cases[] = {
        {sa("10.0.0.2", 5000), sa("198.51.100.1", 53)},
        {sa("fd00::2", 5001), sa("2001:db8::53", 5353)},
    };
    for (const auto& c : cases) {
        bool done = test::run_async([&](auto ex) -> awaitable<bool> {
            auto stack = TunStack::create(ex, settings());
            EXPECT_TRUE(stack) << stack.error().one_line();
            auto& s = **stack;
            EXPECT_TRUE(s.input(udp_packet(c.app, c.remote, "hi")));
            auto d = co_await s.recv_udp();
            EXPECT_TRUE(d);
            EXPECT_EQ(d->src, c.app);
            EXPECT_EQ(d->dst, c.remote);
            EXPECT_EQ(std::string(d->data->begin(), d->data->end()), "hi");

            std::string reply = "yo";
            EXPECT_TRUE(s.send_udp(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), 2),
                                   c.remote, c.app));
            auto out = co_await s.next_output();
            EXPECT_TRUE(out);
            auto got = parse(*out->data);
            EXPECT_EQ(got.proto, 17);
            EXPECT_EQ(got.src, c.remote);
            EXPECT_EQ(got.dst, c.app);
            EXPECT_EQ(std::string(out->data->begin() + got.l4 + 8, out->data->end()), "yo");
            co_return true;
        });
        EXPECT_TRUE(done);
    }
}

TEST(TunStack, ConnectionToAnyAddressIsAcceptedAsItsOriginalDestination) {
    auto app = sa("10.0.0.2", 40000), remote = sa("203.0.113.7", 443);
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto created = TunStack::create(ex, settings());
        EXPECT_TRUE(created);
        auto& s = **created;
        EXPECT_FALSE(TunStack::create(ex, settings()));  // one stack per process

        // Flag 0x02 is SYN, which takes up one sequence number. The answer must therefore be SYN
        // and ACK together (0x12), acknowledging 1000 + 1 = 1001.
        EXPECT_TRUE(s.input(tcp_segment(app, remote, 1000, 0, 0x02)));
        auto synack = co_await s.next_output();
        auto h = parse(*synack->data);
        EXPECT_EQ(h.src, remote);
        EXPECT_EQ(h.dst, app);
        EXPECT_EQ((*synack->data)[h.l4 + 13] & 0x12, 0x12);
        EXPECT_EQ(be32(*synack->data, h.l4 + 8), 1001u);
        uint32_t server_seq = be32(*synack->data, h.l4 + 4);

        // This segment finishes the handshake by acknowledging server_seq + 1 and also carries
        // data, so accept has a connection to return and its stream has bytes to read.
        EXPECT_TRUE(s.input(tcp_segment(app, remote, 1001, server_seq + 1, 0x18, "ping")));
        auto conn = co_await s.accept();
        EXPECT_TRUE(conn);
        EXPECT_EQ(conn->src, app);
        EXPECT_EQ(conn->dst, remote);
        std::array<char, 16> buf{};
        auto n = co_await conn->stream->read_some(asio::buffer(buf));
        EXPECT_TRUE(n);
        EXPECT_EQ(std::string(buf.data(), *n), "ping");

        std::string pong = "pong";
        auto w = co_await conn->stream->write_some(asio::buffer(pong));
        EXPECT_TRUE(w);
        // The stack may acknowledge on its own first; the data segment follows.
        for (int i = 0; i < 3; ++i) {
            auto seg = co_await s.next_output();
            auto p = parse(*seg->data);
            // The high four bits of byte 12 give the TCP header length in 32-bit words: 0x50 means
            // 5 words, or 20 bytes. If the data would start at the packet's end, the segment is a
            // bare acknowledgement and is passed over.
            size_t data_at = p.l4 + size_t((*seg->data)[p.l4 + 12] >> 4) * 4;
            if (data_at == seg->data->size()) continue;
            EXPECT_EQ(std::string(seg->data->begin() + data_at, seg->data->end()), "pong");
            EXPECT_EQ(p.src, remote);
            break;
        }
        // A reset from the application ends the stream with an error of kind reset.
        EXPECT_TRUE(s.input(tcp_segment(app, remote, 1005, server_seq + 5, 0x04)));
        // The reset just sent has sequence number 1005, the next byte the stack expects after the
        // 4 bytes of ping that began at 1001. A reset outside the receive window would be ignored
        // and leave this read waiting.
        auto end = co_await conn->stream->read_some(asio::buffer(buf));
        EXPECT_FALSE(end);
        if (!end) {
            EXPECT_TRUE(end.error().is(ErrorKind::reset)) << end.error().one_line();
        }
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// One segment far above the stack's MSS (as a super-segment off an adapter with offloads is)
// goes in whole; what the stream writes leaves joined into one super-segment.
TEST(TunStack, TakesASuperSegmentWholeAndJoinsWhatItSends) {
    auto app = sa("10.0.0.2", 40001), remote = sa("203.0.113.8", 80);
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto st = settings();
        // Lets outgoing segments leave joined in one frame, described by the offload fields that
        // are checked below.
        st.join_segments = true;
        auto created = TunStack::create(ex, st);
        EXPECT_TRUE(created);
        auto& s = **created;
        EXPECT_TRUE(s.input(tcp_segment(app, remote, 1000, 0, 0x02)));
        auto synack = co_await s.next_output();
        uint32_t server_seq = be32(*synack->data, parse(*synack->data).l4 + 4);

        std::string big(20000, 'x');
        for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
        // Acknowledges the SYN-ACK and brings 20000 bytes at once. No offload record is passed, so
        // this is one ordinary, very long segment.
        EXPECT_TRUE(s.input(tcp_segment(app, remote, 1001, server_seq + 1, 0x10, big)));
        auto conn = co_await s.accept();
        EXPECT_TRUE(conn);
        std::string got;
        std::array<char, 8192> buf{};
        // A read returns at most 8192 bytes, so 20000 need three or more; the limit of ten bounds
        // the loop if the data comes in small pieces.
        for (int i = 0; i < 10 && got.size() < big.size(); ++i) {
            auto n = co_await conn->stream->read_some(asio::buffer(buf));
            EXPECT_TRUE(n);
            if (!n) break;
            got.append(buf.data(), *n);
        }
        EXPECT_EQ(got, big);

        std::string out(6000, 'y');
        auto w = co_await conn->stream->write_some(asio::buffer(out));
        EXPECT_TRUE(w);
        for (int i = 0; i < 5; ++i) {
            auto seg = co_await s.next_output();
            const Bytes& p = *seg->data;
            auto h = parse(p);
            size_t data_at = h.l4 + size_t(p[h.l4 + 12] >> 4) * 4;
            if (data_at == p.size()) continue;
            // The first flight (the stack's initial window) in one frame, cut at its MSS.
            EXPECT_EQ(seg->offload.gso, platform::TunOffload::Gso::tcp4);
            EXPECT_EQ(seg->offload.gso_size, 536);
            // More payload than one segment may hold shows that joining took place.
            EXPECT_GT(p.size() - data_at, 536u);
            EXPECT_EQ(std::string(p.begin() + long(data_at), p.end()), out.substr(0, p.size() - data_at));
            // The stack's own SYN used up server_seq, so its first data byte is numbered one
            // higher.
            EXPECT_EQ(be32(p, h.l4 + 4), server_seq + 1);
            break;
        }
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// A super-segment off an adapter with offloads goes in cut into segments of its size: lwIP takes
// each one as it would a segment on the wire, and the acknowledgements they call for leave as one.
TEST(TunStack, CutsASuperSegmentAndAcknowledgesItOnce) {
    for (bool v6 : {false, true}) {
        auto app = v6 ? sa("fd00::2", 40002) : sa("10.0.0.2", 40002);
        auto remote = v6 ? sa("2001:db8::9", 80) : sa("203.0.113.9", 80);
        auto closed = v6 ? sa("2001:db8::9", 81) : sa("203.0.113.9", 81);
        bool finished = false;
        const bool body_ended = test::run_async([&](auto ex) -> awaitable<bool> {
            auto created = TunStack::create(ex, settings());
            EXPECT_TRUE(created);
            auto& s = **created;
            EXPECT_TRUE(s.input(tcp_segment(app, remote, 1000, 0, 0x02)));
            auto synack = co_await s.next_output();
            uint32_t server_seq = be32(*synack->data, parse(*synack->data).l4 + 4);
            // A bare ACK finishes the handshake first, so the super-segment meets an established
            // connection and the acknowledgement checked later is for its data.
            EXPECT_TRUE(s.input(tcp_segment(app, remote, 1001, server_seq + 1, 0x10)));
            auto conn = co_await s.accept();
            EXPECT_TRUE(conn);
            if (!conn) co_return false;

            std::string big(20000, 'x');
            for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
            Bytes frame = tcp_segment(app, remote, 1001, server_seq + 1, 0x18, big);
            // The TCP header starts after 20 bytes of IPv4 or 40 of IPv6 header. The offload
            // record is built on this: the headers end at 40 or 60, and the checksum lies 16 bytes
            // into the TCP header.
            size_t tcp_at = v6 ? 40 : 20;
            frame[tcp_at + 16] = frame[tcp_at + 17] = 0;  // left open by the system
            // Cut at 536, the 20000 bytes make 38 segments: 37 full ones cover 19832 bytes and the
            // last holds 168. needs_csum goes with the zeroed field, whose sum has yet to be
            // filled in.
            platform::TunOffload off{.gso = v6 ? platform::TunOffload::Gso::tcp6 : platform::TunOffload::Gso::tcp4,
                                     .hdr_len = uint16_t(tcp_at + 20),
                                     .gso_size = 536,
                                     .needs_csum = true,
                                     .csum_start = uint16_t(tcp_at),
                                     .csum_offset = 16};
            EXPECT_TRUE(s.input(frame, off));
            // A segment to a closed port is answered by a reset: something leaves whatever became
            // of the super-segment.
            EXPECT_TRUE(s.input(tcp_segment(app, closed, 5000, 1, 0x10)));

            // Cut, every segment verified and taken: all of it acknowledged in one packet.
            auto ack = co_await s.next_output();
            // Both replies go to port 40002, so flags and numbers identify this one: ACK alone
            // (0x10), a bare 20-byte TCP header, and 1001 + 20000 = 21001, the number just past
            // the last byte.
            const Bytes& a = *ack->data;
            auto h = parse(a);
            EXPECT_EQ(h.dst.port, 40002);
            EXPECT_EQ(a.size(), h.l4 + 20);
            EXPECT_EQ(a[h.l4 + 13], 0x10);
            EXPECT_EQ(be32(a, h.l4 + 8), 1001 + big.size());
            // Finding the reset next in line shows that no second acknowledgement was queued
            // before it.
            auto reset = co_await s.next_output();
            EXPECT_TRUE((*reset->data)[parse(*reset->data).l4 + 13] & 0x04);

            std::string got;
            std::array<char, 8192> buf{};
            for (int i = 0; i < 10 && got.size() < big.size(); ++i) {
                auto n = co_await conn->stream->read_some(asio::buffer(buf));
                EXPECT_TRUE(n);
                if (!n) break;
                got.append(buf.data(), *n);
            }
            EXPECT_EQ(got, big);
            finished = true;
            co_return true;
        });
        EXPECT_TRUE(body_ended) << v6;
        EXPECT_TRUE(finished) << v6;
    }
}

// What the stack sends carries checksums that verify, whatever the length and wherever the
// payload starts: lwIP's sums are ours (lwip_standard_chksum).
TEST(TunStack, WhatItSendsCarriesChecksumsThatVerify) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto created = TunStack::create(ex, settings());
        EXPECT_TRUE(created);
        auto& s = **created;
        for (bool v6 : {false, true}) {
            auto app = v6 ? sa("fd00::2", 5000) : sa("10.0.0.2", 5000);
            auto remote = v6 ? sa("2001:db8::7", 53) : sa("198.51.100.7", 53);
            EXPECT_TRUE(s.input(udp_packet(app, remote, "q")));
            auto got = co_await s.recv_udp();
            EXPECT_TRUE(got);
            // Odd lengths leave a last byte without a partner in the 16-bit sum, 0 leaves nothing
            // but the header, and 1449 nearly fills the MTU.
            for (size_t len : {0, 1, 2, 7, 33, 1449}) {
                std::string payload(len, 0);
                for (size_t i = 0; i < len; ++i) payload[i] = char(0xf1 + i * 13);
                EXPECT_TRUE(s.send_udp({reinterpret_cast<const uint8_t*>(payload.data()), len}, remote, app));
                auto out = co_await s.next_output();
                const Bytes& p = *out->data;
                auto h = parse(p);
                Bytes l4(p.begin() + long(h.l4), p.end());
                Bytes pseudo;
                // The checksum also covers a pseudo-header, rebuilt here from the packet. For IPv6
                // it is both addresses (bytes 8 to 39), a four-byte length, three zeros and
                // protocol 17; IPv4 has its addresses at bytes 12 to 19 and a two-byte length. A
                // 1449-byte payload gives length 1457, written as 0x05 and 0xb1.
                if (v6) {
                    pseudo.assign(p.begin() + 8, p.begin() + 40);
                    pseudo.insert(pseudo.end(), {0, 0, uint8_t(l4.size() >> 8), uint8_t(l4.size()), 0, 0, 0, 17});
                } else {
                    pseudo.assign(p.begin() + 12, p.begin() + 20);
                    pseudo.insert(pseudo.end(), {0, 17, uint8_t(l4.size() >> 8), uint8_t(l4.size())});
                    EXPECT_EQ(ones_sum({}, p.data(), 20), 0) << "IP header, " << len;
                }
                // Summed with its checksum, a packet sums to all ones: its complement is 0.
                EXPECT_EQ(ones_sum(pseudo, l4.data(), l4.size()), 0) << "v6 " << v6 << ", " << len;
                EXPECT_EQ(std::string(l4.begin() + 8, l4.end()), payload);
            }
        }
        co_return true;
    });
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace korvane::tun
