#pragma once
// UDP datagrams that arrive from the TUN device in IP fragments, put together again before the
// user-space stack, whose own reassembly takes at most ten fragments: a datagram of 16,000 bytes
// at MTU 1,500 has eleven. Pure code: bytes in, whole datagrams out.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace korvane::tun {

// A whole UDP datagram, its header checked (length, checksum).
struct WholeDatagram {
    boost::asio::ip::address src, dst;
    uint16_t src_port = 0, dst_port = 0;
    std::vector<uint8_t> payload;
};

// A datagram given up, with its addresses where its first fragment told them.
struct LostDatagram {
    boost::asio::ip::address src, dst;
    std::optional<uint16_t> src_port, dst_port;
    std::string reason;
};

class UdpReassembly {
public:
    using Clock = std::chrono::steady_clock;
    // What all incomplete datagrams may hold at once, and how long one may wait for its pieces.
    static constexpr size_t kDefaultByteLimit = 4 << 20;
    static constexpr Clock::duration kDefaultMaxAge = std::chrono::seconds(15);

    explicit UdpReassembly(size_t byte_limit = kDefaultByteLimit, Clock::duration max_age = kDefaultMaxAge)
        : byte_limit_(byte_limit), max_age_(max_age) {}

    // Whether `pkt` is a fragment of a UDP datagram: IPv4 with More Fragments or an offset, IPv6
    // whose fixed header is followed by a fragment header, for protocol 17.
    static bool is_udp_fragment(std::span<const uint8_t> pkt);

    struct Outcome {
        std::optional<WholeDatagram> whole;  // the fragment completed its datagram
        std::vector<LostDatagram> lost;      // datagrams given up while it was handled
    };
    // Takes one fragment (is_udp_fragment holds). Datagrams older than the maximum age are
    // given up first.
    Outcome add(std::span<const uint8_t> pkt, Clock::time_point now);

    size_t pending() const { return pending_.size(); }
    size_t held_bytes() const { return held_; }

private:
    struct Key {
        boost::asio::ip::address src, dst;
        uint32_t id = 0;
        bool operator<(const Key& o) const;
    };
    struct Pending {
        Clock::time_point first_seen;
        std::map<size_t, std::vector<uint8_t>> pieces;  // by offset
        std::optional<size_t> total;                    // known once the last piece came
        size_t bytes = 0;
    };
    LostDatagram lost(const Key& key, const Pending& p, std::string reason) const;
    void forget(std::map<Key, Pending>::iterator it);
    std::optional<WholeDatagram> complete(const Key& key, Pending& p, std::string& failure) const;

    size_t byte_limit_;
    Clock::duration max_age_;
    std::map<Key, Pending> pending_;
    size_t held_ = 0;
};

}  // namespace korvane::tun
