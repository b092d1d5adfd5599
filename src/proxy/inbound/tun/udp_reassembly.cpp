/*
 * Puts UDP datagrams back together from raw IPv4 and IPv6 fragments. add() drops what has waited
 * too long, reads the fragment through read_piece(), files its bytes by offset under addresses and
 * identification, then asks complete() whether they run without a gap to the known end. A datagram
 * leaves the table whole or with a reason, both through forget(), which keeps held_ equal to the
 * bytes still waiting. Nothing here locks, so calls on one object must not overlap, and expiry
 * happens only inside add().
 */
#include "proxy/inbound/tun/udp_reassembly.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "proxy/inbound/tun/tun_offload.hpp"

namespace korvane::tun {

namespace ip = boost::asio::ip;

namespace {

constexpr uint8_t kUdp = 17;
constexpr uint8_t kIpv6Fragment = 44;
constexpr size_t kMaxIpPayload = 0xffff;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

ip::address v4_at(const uint8_t* p) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p, 4);
    return ip::address_v4(b);
}

ip::address v6_at(const uint8_t* p) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p, 16);
    return ip::address_v6(b);
}

// One fragment as read off its header.
struct Piece {
    ip::address src, dst;
    uint32_t id = 0;
    size_t offset = 0;
    bool more = false;
    size_t max_end = 0;  // the furthest the datagram's fragmentable part may reach
    std::span<const uint8_t> data;
};

// Gives nothing for a packet that is not a UDP fragment or whose lengths do not fit, so the reads
// below stay inside `pkt`. Bytes after the length the IP header states are left out of `data`.
std::optional<Piece> read_piece(std::span<const uint8_t> pkt) {
    if (pkt.empty()) return std::nullopt;
    Piece p;
    const uint8_t* b = pkt.data();
    if (b[0] >> 4 == 4) {
        if (pkt.size() < 20) return std::nullopt;
        size_t ihl = size_t(b[0] & 0x0f) * 4;
        size_t total = be16(b + 2);
        if (ihl < 20 || total < ihl || total > pkt.size() || b[9] != kUdp) return std::nullopt;
        p.src = v4_at(b + 12);
        p.dst = v4_at(b + 16);
        p.id = be16(b + 4);
        p.more = (b[6] & 0x20) != 0;
        // The low 13 bits count units of 8 bytes: a field of 185 is byte 1480.
        p.offset = size_t(be16(b + 6) & 0x1fff) * 8;
        // IPv4's total length includes its header, so with 20 header bytes the data may end at
        // 65515 at most.
        p.max_end = kMaxIpPayload - ihl;
        p.data = pkt.subspan(ihl, total - ihl);
    } else if (b[0] >> 4 == 6) {
        if (pkt.size() < 48 || b[6] != kIpv6Fragment || b[40] != kUdp) return std::nullopt;
        size_t end = 40 + size_t(be16(b + 4));
        if (end < 48 || end > pkt.size()) return std::nullopt;
        p.src = v6_at(b + 8);
        p.dst = v6_at(b + 24);
        uint16_t field = be16(b + 42);
        // Here the offset sits in the upper 13 bits, so clearing the low three gives bytes at
        // once: 0x05a9 is offset 1448 with more to come.
        p.offset = field & 0xfff8;
        p.more = (field & 1) != 0;
        p.id = uint32_t(b[44]) << 24 | uint32_t(b[45]) << 16 | uint32_t(b[46]) << 8 | b[47];
        p.max_end = kMaxIpPayload;
        p.data = pkt.subspan(48, end - 48);
    } else {
        return std::nullopt;
    }
    if (!p.more && p.offset == 0) return std::nullopt;  // whole already
    return p;
}

// Valid when the ones'-complement sum over the pseudo-header and the datagram is all ones.
bool checksum_ok(const ip::address& src, const ip::address& dst, std::span<const uint8_t> udp) {
    std::array<uint8_t, 40> pseudo{};
    size_t n = 0;
    auto put = [&](const auto& bytes) {
        std::memcpy(pseudo.data() + n, bytes.data(), bytes.size());
        n += bytes.size();
    };
    if (src.is_v4()) {
        put(src.to_v4().to_bytes());
        put(dst.to_v4().to_bytes());
        pseudo[n + 1] = kUdp;
        pseudo[n + 2] = static_cast<uint8_t>(udp.size() >> 8);
        pseudo[n + 3] = static_cast<uint8_t>(udp.size());
        n += 4;
    } else {
        put(src.to_v6().to_bytes());
        put(dst.to_v6().to_bytes());
        pseudo[n + 1] = static_cast<uint8_t>(udp.size() >> 16);
        pseudo[n + 2] = static_cast<uint8_t>(udp.size() >> 8);
        pseudo[n + 3] = static_cast<uint8_t>(udp.size());
        pseudo[n + 7] = kUdp;
        n += 8;
    }
    // The pseudo-header takes 12 or 40 bytes, an even count, so summing it apart does not shift
    // the datagram's 16-bit words.
    uint16_t sum = ones_sum(std::span<const uint8_t>(pseudo.data(), n));
    return ones_sum(udp, sum) == 0xffff;
}

}  // namespace

bool UdpReassembly::is_udp_fragment(std::span<const uint8_t> pkt) { return read_piece(pkt).has_value(); }

// The protocol is not part of the key because read_piece() lets only UDP through.
bool UdpReassembly::Key::operator<(const Key& o) const { return std::tie(src, dst, id) < std::tie(o.src, o.dst, o.id); }

// The ports are known only if the piece at offset 0 is held; a fragment being refused is not
// stored yet and does not count.
LostDatagram UdpReassembly::lost(const Key& key, const Pending& p, std::string reason) const {
    LostDatagram l{key.src, key.dst, std::nullopt, std::nullopt, std::move(reason)};
    auto first = p.pieces.find(0);
    if (first != p.pieces.end() && first->second.size() >= 4) {
        l.src_port = be16(first->second.data());
        l.dst_port = be16(first->second.data() + 2);
    }
    return l;
}

// Ends the life of the entry: references to its key or its Pending dangle afterwards.
void UdpReassembly::forget(std::map<Key, Pending>::iterator it) {
    held_ -= it->second.bytes;
    pending_.erase(it);
}

// Nothing with an empty `failure` means wait on; with a text in it, the datagram is beyond repair.
// The walk relies on add() keeping the pieces free of overlaps: with only 1480 to 2008 held, the
// first offset is not 0 and it waits.
std::optional<WholeDatagram> UdpReassembly::complete(const Key& key, Pending& p, std::string& failure) const {
    if (!p.total) return std::nullopt;
    size_t covered = 0;
    for (const auto& [offset, bytes] : p.pieces) {
        if (offset != covered) return std::nullopt;  // a gap: more is to come
        covered += bytes.size();
    }
    if (covered != *p.total) return std::nullopt;
    std::vector<uint8_t> udp;
    udp.reserve(covered);
    for (const auto& [offset, bytes] : p.pieces) udp.insert(udp.end(), bytes.begin(), bytes.end());
    size_t length = udp.size() >= 8 ? be16(udp.data() + 4) : 0;
    if (length < 8 || length > udp.size()) {
        failure = "its UDP length does not match";
        return std::nullopt;
    }
    // Bytes past the UDP length go before the checksum is taken, since its pseudo-header carries
    // the size of `udp`.
    udp.resize(length);
    bool no_checksum = be16(udp.data() + 6) == 0;
    // IPv4 may leave the checksum out; IPv6 may not.
    if (no_checksum ? key.src.is_v6() : !checksum_ok(key.src, key.dst, udp)) {
        failure = "its UDP checksum is wrong";
        return std::nullopt;
    }
    WholeDatagram w{key.src, key.dst, be16(udp.data()), be16(udp.data() + 2), {}};
    w.payload.assign(udp.begin() + 8, udp.end());
    return w;
}

UdpReassembly::Outcome UdpReassembly::add(std::span<const uint8_t> pkt, Clock::time_point now) {
    Outcome out;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Taken first because forget() erases `it`; a map's other iterators stay valid.
        auto next = std::next(it);
        if (now - it->second.first_seen >= max_age_) {
            out.lost.push_back(lost(it->first, it->second, "its fragments did not all arrive in time"));
            forget(it);
        }
        it = next;
    }
    auto piece = read_piece(pkt);
    if (!piece) return out;
    Key key{piece->src, piece->dst, piece->id};
    // The entry exists before the checks, so even a refused first fragment is reported lost. A
    // return below must leave a piece stored or go through give_up, or an empty entry would stay
    // behind.
    auto emplaced = pending_.try_emplace(key);
    auto it = emplaced.first;
    Pending& p = it->second;
    // Set once: later fragments do not extend the wait.
    if (emplaced.second) p.first_seen = now;
    // Leaves `p` and `it` dangling, so callers return at once. A later fragment with the same key
    // starts a new datagram.
    auto give_up = [&](std::string reason) {
        out.lost.push_back(lost(key, p, std::move(reason)));
        forget(it);
        return out;
    };
    const size_t len = piece->data.size();
    const size_t end = piece->offset + len;
    // Offsets count in eights, so after a piece of any other length the next could not join on.
    if (piece->more && (len == 0 || len % 8 != 0)) return give_up("a fragment's length is not a multiple of 8");
    if (end > piece->max_end) return give_up("it is longer than an IP packet can be");
    if (!piece->more) {
        if (p.total && *p.total != end) return give_up("its fragments disagree on its length");
        p.total = end;
    }
    if (p.total && end > *p.total) return give_up("a fragment lies past its end");
    // Fragments that overlap are refused whole (RFC 5722): a copy of one already held is not news.
    auto after = p.pieces.lower_bound(piece->offset);
    if (after != p.pieces.end() && after->first == piece->offset && after->second.size() == len &&
        std::equal(piece->data.begin(), piece->data.end(), after->second.begin()))
        return out;
    // Held pieces never overlap each other, so checking the two neighbours is enough. With 1480 to
    // 2960 held, a new piece from 1400 to 1600 fails here.
    if (after != p.pieces.end() && after->first < end) return give_up("its fragments overlap");
    if (after != p.pieces.begin()) {
        auto before = std::prev(after);
        if (before->first + before->second.size() > piece->offset) return give_up("its fragments overlap");
    }
    // The limit spans all waiting datagrams, and the one whose fragment would exceed it is given
    // up, not an older one. Checking before storing keeps held_ within the limit.
    if (held_ + len > byte_limit_)
        return give_up(fmt::format("more than {} bytes of fragments wait to be put together", byte_limit_));
    p.pieces.emplace(piece->offset, std::vector<uint8_t>(piece->data.begin(), piece->data.end()));
    p.bytes += len;
    held_ += len;
    std::string failure;
    out.whole = complete(key, p, failure);
    // Whole or failed, the entry goes; otherwise it waits for more pieces.
    if (out.whole || !failure.empty()) {
        if (!failure.empty()) out.lost.push_back(lost(key, p, std::move(failure)));
        forget(it);
    }
    return out;
}

}  // namespace korvane::tun
