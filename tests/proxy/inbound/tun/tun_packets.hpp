/*
 * Builds checksummed UDP and TCP packets for IPv4 and IPv6 and reads addresses, protocol and ports
 * back out of emitted ones. udp_packet and tcp_segment lay out the transport header with an empty
 * checksum and hand it to ip_packet, which fills that in and puts the IP header in front. parse
 * goes the other way and gives the offset at which the transport header starts, so that a test can
 * read further fields itself, with be32 for instance.
 */
#pragma once
// IP packets for driving the TUN stack by hand in tests, and a reader of what it emits.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "proxy/target_addr.hpp"

namespace korvane::tun::test_packets {

namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;

// Returns the complement, ready to store. The two parts are padded separately, so `pseudo` must
// have an even length, as the 12 and 40 bytes built below have; an odd one would shift the words
// of the data.
inline uint16_t ones_sum(const Bytes& pseudo, const uint8_t* data, size_t len) {
    uint64_t sum = 0;
    auto add = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
        if (n % 2) sum += uint32_t(p[n - 1]) << 8;
    };
    add(pseudo.data(), pseudo.size());
    add(data, len);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IP packet (the family of `src`) carrying `l4` of protocol `proto`, its checksum filled in at
// `csum_at` within `l4`.
inline Bytes ip_packet(const ip::address& src, const ip::address& dst, uint8_t proto, Bytes l4, size_t csum_at) {
    // `dst` must be of the same family as `src`, or the conversion throws. The checksum bytes in
    // `l4` must arrive as zeros, because they are summed along with the rest.
    Bytes pseudo;
    auto append = [&](auto bytes) { pseudo.insert(pseudo.end(), bytes.begin(), bytes.end()); };
    if (src.is_v4()) {
        append(src.to_v4().to_bytes());
        append(dst.to_v4().to_bytes());
        pseudo.insert(pseudo.end(), {0, proto, uint8_t(l4.size() >> 8), uint8_t(l4.size())});
    } else {
        append(src.to_v6().to_bytes());
        append(dst.to_v6().to_bytes());
        pseudo.insert(pseudo.end(), {0, 0, uint8_t(l4.size() >> 8), uint8_t(l4.size()), 0, 0, 0, proto});
    }
    uint16_t sum = ones_sum(pseudo, l4.data(), l4.size());
    l4[csum_at] = uint8_t(sum >> 8);
    l4[csum_at + 1] = uint8_t(sum);
    Bytes p;
    if (src.is_v4()) {
        size_t total = 20 + l4.size();
        p = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, proto, 0, 0};
        auto s = src.to_v4().to_bytes(), d = dst.to_v4().to_bytes();
        p.insert(p.end(), s.begin(), s.end());
        p.insert(p.end(), d.begin(), d.end());
        // Needs the addresses in place and bytes 10 and 11 still zero, so it follows the inserts.
        uint16_t hsum = ones_sum({}, p.data(), 20);
        p[10] = uint8_t(hsum >> 8);
        p[11] = uint8_t(hsum);
    } else {
        p = {0x60, 0, 0, 0, uint8_t(l4.size() >> 8), uint8_t(l4.size()), proto, 64};
        auto s = src.to_v6().to_bytes(), d = dst.to_v6().to_bytes();
        p.insert(p.end(), s.begin(), s.end());
        p.insert(p.end(), d.begin(), d.end());
    }
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
}

inline Bytes udp_packet(const proxy::SocketAddr& src, const proxy::SocketAddr& dst, const std::string& payload) {
    // The UDP length counts its own header: a payload of 2 bytes gives 10.
    size_t len = 8 + payload.size();
    Bytes l4 = {uint8_t(src.port >> 8), uint8_t(src.port), uint8_t(dst.port >> 8), uint8_t(dst.port),
                uint8_t(len >> 8),      uint8_t(len),      0,                     0};
    l4.insert(l4.end(), payload.begin(), payload.end());
    return ip_packet(src.ip, dst.ip, 17, std::move(l4), 6);
}

// `seq`, `ack` and `flags` go in as given, so a test can also build segments that fit no
// connection. The header has 20 bytes without options, and the window is the largest possible
// without scaling, 0xffff.
inline Bytes tcp_segment(const proxy::SocketAddr& src, const proxy::SocketAddr& dst, uint32_t seq, uint32_t ack,
                  uint8_t flags, const std::string& payload = "") {
    Bytes l4 = {uint8_t(src.port >> 8), uint8_t(src.port), uint8_t(dst.port >> 8), uint8_t(dst.port),
                uint8_t(seq >> 24),     uint8_t(seq >> 16), uint8_t(seq >> 8),     uint8_t(seq),
                uint8_t(ack >> 24),     uint8_t(ack >> 16), uint8_t(ack >> 8),     uint8_t(ack),
                0x50,                   flags,             0xff,                  0xff,
                0,                      0,                 0,                     0};
    l4.insert(l4.end(), payload.begin(), payload.end());
    return ip_packet(src.ip, dst.ip, 6, std::move(l4), 16);
}

struct Parsed {
    proxy::SocketAddr src, dst;
    uint8_t proto = 0;
    size_t l4 = 0;
};

// Reads without checking sizes: the packet must hold its IP header and four bytes more. Anything
// not of version 4 is read as IPv6, with the transport header directly at 40, so extension headers
// are not followed. The ports mean something for TCP and UDP alone.
inline Parsed parse(const Bytes& p) {
    Parsed out;
    if ((p[0] >> 4) == 4) {
        ip::address_v4::bytes_type s, d;
        std::copy_n(p.begin() + 12, 4, s.begin());
        std::copy_n(p.begin() + 16, 4, d.begin());
        out.proto = p[9];
        // The low nibble counts words of 4 bytes: 0x45 gives 20.
        out.l4 = size_t(p[0] & 15) * 4;
        out.src.ip = ip::address_v4(s);
        out.dst.ip = ip::address_v4(d);
    } else {
        ip::address_v6::bytes_type s, d;
        std::copy_n(p.begin() + 8, 16, s.begin());
        std::copy_n(p.begin() + 24, 16, d.begin());
        out.proto = p[6];
        out.l4 = 40;
        out.src.ip = ip::address_v6(s);
        out.dst.ip = ip::address_v6(d);
    }
    out.src.port = uint16_t(p[out.l4] << 8 | p[out.l4 + 1]);
    out.dst.port = uint16_t(p[out.l4 + 2] << 8 | p[out.l4 + 3]);
    return out;
}

inline uint32_t be32(const Bytes& p, size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

}  // namespace korvane::tun::test_packets
