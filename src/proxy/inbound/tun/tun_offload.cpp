/*
 * Parses, grows, compares and cuts TCP packets held in byte buffers, keeping no state between
 * calls. Joining, comparing acknowledgements and cutting go through tcp_view first, so the code
 * behind it can rely on a known IP header length, a complete TCP header and a length field that
 * agrees with the buffer. join_segment leaves only the pseudo-header's sum in the checksum field,
 * which complete_checksum can finish; super_segment must succeed before cut_segment, which does no
 * checks of its own. Sums stay in memory order and are stored with memcpy, while other header
 * fields go through the big-endian helpers.
 */
#include "proxy/inbound/tun/tun_offload.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace korvane::tun {

namespace {

using platform::TunOffload;

constexpr size_t kMaxIpPacket = 0xffff;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Keeps the low 16 bits only; cut_segment relies on this when an IPv4 identification passes 0xffff
// and wraps to 0.
void put_be16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Through memcpy because packet data need not be aligned; eight bytes must be readable at `p`.
uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Loops because adding the carry can carry again: 0x1ffff gives 0xffff + 1 = 0x10000, and a second
// pass gives 1.
uint16_t fold(uint64_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
}

// A TCP segment in a packet we can join: where its parts lie.
struct TcpView {
    bool v6;
    size_t ip_len;   // the IP header
    size_t hdr_len;  // IP and TCP headers
    size_t size;
    const uint8_t* tcp() const { return base + ip_len; }
    size_t payload() const { return size - hdr_len; }
    // Points into the caller's buffer and owns nothing, so it goes stale when that buffer
    // reallocates.
    const uint8_t* base;
};

// The length field must equal the span's size exactly, so truncated packets and ones with trailing
// bytes are both refused. The mask 0x3fff covers the more-fragments bit and the fragment offset.
std::optional<TcpView> tcp_view(std::span<const uint8_t> p) {
    if (p.size() < 20) return std::nullopt;
    TcpView v{};
    v.base = p.data();
    v.size = p.size();
    if ((p[0] >> 4) == 4) {
        // No options, no fragment (DF may be set).
        if (p[0] != 0x45 || p[9] != kTcp || be16(&p[6]) & 0x3fff || be16(&p[2]) != p.size()) return std::nullopt;
        v.ip_len = 20;
    } else if ((p[0] >> 4) == 6) {
        if (p.size() < 40 || p[6] != kTcp || size_t(be16(&p[4])) + 40 != p.size()) return std::nullopt;
        v.v6 = true;
        v.ip_len = 40;
    } else {
        return std::nullopt;
    }
    if (p.size() < v.ip_len + 20) return std::nullopt;
    // The high nibble counts 32-bit words: 0x80 gives 8 * 4 = 32 bytes, 12 of them options.
    size_t tcp_len = size_t(p[v.ip_len + 12] >> 4) * 4;
    if (tcp_len < 20 || v.ip_len + tcp_len > p.size()) return std::nullopt;
    v.hdr_len = v.ip_len + tcp_len;
    return v;
}

bool plain_ack(const TcpView& v) { return (v.tcp()[13] & ~kPsh) == kAck; }

// The pseudo-header's sum for the checksum the system completes.
uint16_t pseudo_sum(const uint8_t* ip, bool v6, size_t tcp_len) {
    uint8_t tail[4] = {0, kTcp, static_cast<uint8_t>(tcp_len >> 8), static_cast<uint8_t>(tcp_len)};
    if (v6) {
        // IPv6 sums a 32-bit length and a 32-bit word ending in the protocol. Passing one sum as
        // the seed of the next works because each piece has an even length.
        uint8_t len[8] = {0, 0, tail[2], tail[3], 0, 0, 0, kTcp};
        return ones_sum({len, 8}, ones_sum({ip + 8, 32}));
    }
    return ones_sum({tail, 4}, ones_sum({ip + 12, 8}));
}

}  // namespace

uint16_t ones_sum(std::span<const uint8_t> data, uint16_t seed) {
    // 64-bit words into 128 bits (an add and an add-with-carry each): no carry is lost before the
    // fold, and every word starts at an even offset, so the fold gives the 16-bit sum.
    // Two sums, so that neither waits for the other's carry.
    unsigned __int128 s = seed, t2 = 0;
    const uint8_t* p = data.data();
    size_t n = data.size();
    for (; n >= 32; p += 32, n -= 32) {
        s += load64(p);
        t2 += load64(p + 8);
        s += load64(p + 16);
        t2 += load64(p + 24);
    }
    s += t2;
    for (; n >= 8; p += 8, n -= 8) s += load64(p);
    // An odd last byte is the high half of a word whose low half is zero: in memory order, what
    // comes after it.
    uint64_t tail = 0;
    if (n) std::memcpy(&tail, p, n);
    s += tail;
    uint64_t lo = static_cast<uint64_t>(s), hi = static_cast<uint64_t>(s >> 64);
    // 2^64 leaves remainder 1 modulo 0xffff, so the high word is simply added to the low one; the
    // next line puts back the carry that addition may lose.
    uint64_t t = lo + hi;
    t += t < lo;
    return fold((t & 0xffffffff) + (t >> 32));
}

bool complete_checksum(std::span<uint8_t> packet, const TunOffload& offload) {
    if (!offload.needs_csum) return true;
    size_t at = size_t(offload.csum_start) + offload.csum_offset;
    // Checked before anything is written, so a refused packet stays as it was.
    if (offload.csum_start > packet.size() || at + 2 > packet.size()) return false;
    // The field holds the pseudo-header's sum, so it is summed with the rest.
    uint16_t sum = static_cast<uint16_t>(~ones_sum(packet.subspan(offload.csum_start)));
    // 0 and 0xffff check the same for TCP; UDP keeps 0 for "no checksum".
    if (sum == 0) sum = 0xffff;
    std::memcpy(packet.data() + at, &sum, 2);
    return true;
}

bool join_segment(std::vector<uint8_t>& frame, TunOffload& offload, std::span<const uint8_t> segment) {
    auto f = tcp_view(frame);
    auto s = tcp_view(segment);
    if (!f || !s || f->v6 != s->v6 || f->hdr_len != s->hdr_len) return false;
    if (!plain_ack(*f) || !plain_ack(*s)) return false;
    const uint8_t* fa = frame.data();
    const uint8_t* sa = segment.data();
    // Addresses, then ports; the acknowledgement; the TCP options.
    size_t addr_at = f->v6 ? 8 : 12, addr_len = f->v6 ? 32 : 8;
    if (std::memcmp(fa + addr_at, sa + addr_at, addr_len) != 0 || std::memcmp(f->tcp(), s->tcp(), 4) != 0) return false;
    if (std::memcmp(f->tcp() + 8, s->tcp() + 8, 4) != 0) return false;
    if (std::memcmp(f->tcp() + 20, s->tcp() + 20, f->hdr_len - f->ip_len - 20) != 0) return false;

    size_t have = f->payload();
    // A frame not yet joined sets the segment size with its own payload; later joins keep that
    // size.
    size_t gso = offload.gso == TunOffload::Gso::none ? have : offload.gso_size;
    // A short segment closes the frame: with gso 1000, a 400-byte segment may join 1000 bytes, but
    // then 1400 % 1000 is 400 and nothing more fits. Testing gso for 0 first also guards the
    // division.
    if (gso == 0 || have % gso != 0 || s->payload() == 0 || s->payload() > gso) return false;
    // Unsigned arithmetic follows the sequence number over its wrap: 0xfffffc18 plus 1000 bytes
    // expects 0.
    if (be32(s->tcp() + 4) != be32(f->tcp() + 4) + static_cast<uint32_t>(have)) return false;
    // The IPv4 length field counts the IP header, the IPv6 one leaves out its 40 bytes, hence the
    // larger limit.
    if (frame.size() + s->payload() > kMaxIpPacket + (f->v6 ? 40 : 0)) return false;

    size_t ip_len = f->ip_len, hdr_len = f->hdr_len;
    uint8_t window[2] = {s->tcp()[14], s->tcp()[15]};
    uint8_t flags = s->tcp()[13];
    // May reallocate the frame, after which `f->base`, `f->tcp()` and `fa` dangle; the header
    // pointers are therefore taken afresh below.
    frame.insert(frame.end(), segment.begin() + static_cast<long>(hdr_len), segment.end());
    uint8_t* ip = frame.data();
    uint8_t* tcp = ip + ip_len;
    // The newest window and the push of the last segment.
    tcp[13] |= flags;
    tcp[14] = window[0];
    tcp[15] = window[1];
    if (f->v6) {
        put_be16(ip + 4, frame.size() - 40);
    } else {
        put_be16(ip + 2, frame.size());
        // The checksum field lies within the summed header, so it must be zero first.
        ip[10] = ip[11] = 0;
        uint16_t hsum = static_cast<uint16_t>(~ones_sum({ip, 20}));
        std::memcpy(ip + 10, &hsum, 2);
    }
    // Stored without complementing, since it is a partial sum over the new, longer TCP length.
    uint16_t pseudo = pseudo_sum(ip, f->v6, frame.size() - ip_len);
    std::memcpy(tcp + 16, &pseudo, 2);
    offload = TunOffload{.gso = f->v6 ? TunOffload::Gso::tcp6 : TunOffload::Gso::tcp4,
                         .hdr_len = static_cast<uint16_t>(hdr_len),
                         .gso_size = static_cast<uint16_t>(gso),
                         .needs_csum = true,
                         .csum_start = static_cast<uint16_t>(ip_len),
                         .csum_offset = 16};
    return true;
}

bool supersedes_ack(std::span<const uint8_t> older, std::span<const uint8_t> newer) {
    auto o = tcp_view(older);
    auto n = tcp_view(newer);
    if (!o || !n || o->v6 != n->v6 || o->size != n->size || o->payload() != 0 || n->payload() != 0) return false;
    if (o->tcp()[13] != kAck || n->tcp()[13] != kAck) return false;
    size_t addr_at = o->v6 ? 8 : 12, addr_len = o->v6 ? 32 : 8;
    if (std::memcmp(older.data() + addr_at, newer.data() + addr_at, addr_len) != 0) return false;
    if (std::memcmp(o->tcp(), n->tcp(), 4) != 0) return false;
    // The signed difference orders acknowledgements across the wrap: 0x10 after 0xfffffff0 is 32
    // ahead.
    auto ahead = static_cast<int32_t>(be32(n->tcp() + 8) - be32(o->tcp() + 8));
    return ahead > 0 || (ahead == 0 && be16(n->tcp() + 14) > be16(o->tcp() + 14));
}

std::optional<SuperSegment> super_segment(std::span<const uint8_t> frame, const TunOffload& offload) {
    // A zero size is refused here because SuperSegment::count() divides by it.
    if (offload.gso == TunOffload::Gso::none || offload.gso_size == 0) return std::nullopt;
    auto v = tcp_view(frame);
    if (!v || v->v6 != (offload.gso == TunOffload::Gso::tcp6)) return std::nullopt;
    if (v->tcp()[13] & (kSyn | kRst) || v->payload() == 0) return std::nullopt;
    return SuperSegment{.ip_len = v->ip_len, .hdr_len = v->hdr_len, .payload = v->payload(), .mss = offload.gso_size};
}

// Needs `i` below `s.count()`, or `s.payload - at` underflows, and an `out` that does not overlap
// `frame`. With payload 3000 and mss 1400, segment 2 starts at 2800, carries 200 bytes and is the
// last.
void cut_segment(std::span<const uint8_t> frame, const SuperSegment& s, size_t i, uint8_t* out) {
    const size_t at = i * s.mss, len = std::min(s.mss, s.payload - at);
    const bool v6 = s.ip_len == 40, last = at + len == s.payload;
    std::memcpy(out, frame.data(), s.hdr_len);
    std::memcpy(out + s.hdr_len, frame.data() + s.hdr_len + at, len);
    uint8_t* tcp = out + s.ip_len;
    if (v6) {
        put_be16(out + 4, s.hdr_len - 40 + len);
    } else {
        put_be16(out + 2, s.hdr_len + len);
        put_be16(out + 4, be16(out + 4) + i);
        out[10] = out[11] = 0;
        uint16_t hsum = static_cast<uint16_t>(~ones_sum({out, 20}));
        std::memcpy(out + 10, &hsum, 2);
    }
    put_be32(tcp + 4, be32(tcp + 4) + static_cast<uint32_t>(at));
    if (!last) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i > 0) tcp[13] &= static_cast<uint8_t>(~kCwr);
    // The copied field still holds the whole frame's value, which must not enter this segment's
    // sum.
    tcp[16] = tcp[17] = 0;
    const size_t tcp_len = s.hdr_len - s.ip_len + len;
    uint16_t sum = static_cast<uint16_t>(~ones_sum({tcp, tcp_len}, pseudo_sum(out, v6, tcp_len)));
    std::memcpy(tcp + 16, &sum, 2);
}

}  // namespace korvane::tun
