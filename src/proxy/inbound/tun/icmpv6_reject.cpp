/*
 * Builds a complete IPv6 packet that tells the sender of a dropped packet that there is no route.
 * The dropped packet is first checked for cases that must stay unanswered, then quoted behind new
 * IPv6 and ICMPv6 headers, and the checksum is filled in last.
 */
#include "proxy/inbound/tun/icmpv6_reject.hpp"

#include <algorithm>

namespace korvane::tun {

namespace {

constexpr size_t kIpv6Header = 40;
constexpr uint8_t kIcmpv6 = 58;

bool is_multicast(std::span<const uint8_t> a) { return a[0] == 0xff; }
bool is_unspecified(std::span<const uint8_t> a) {
    return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Whether the packet carries an ICMPv6 error (types below 128), looking past the extension
// headers that may stand in front of it. A later fragment hides its type: it is taken as none.
bool carries_icmpv6_error(std::span<const uint8_t> p) {
    uint8_t next = p[6];
    size_t off = kIpv6Header;
    // Bounds the walk at eight headers; a longer chain counts as carrying no error.
    for (int hops = 0; hops < 8; ++hops) {
        switch (next) {
        case kIcmpv6:
            return off < p.size() && p[off] < 128;
        case 0:    // hop-by-hop options
        case 43:   // routing
        case 60:   // destination options
            if (off + 2 > p.size()) return false;
            next = p[off];
            // The length byte counts units of 8 bytes beyond the first 8: 0 skips 8 bytes, 2 skips
            // 24.
            off += (size_t(p[off + 1]) + 1) * 8;
            break;
        case 44:  // fragment
            if (off + 8 > p.size()) return false;
            // The mask drops the low three bits, which hold flags and not the offset. 0x0001 is a
            // first fragment with more to come and passes; 0x05a9 leaves 0x05a8, a later fragment.
            if (((p[off + 2] << 8 | p[off + 3]) & 0xfff8) != 0) return false;
            next = p[off];
            off += 8;
            break;
        default:
            return false;
        }
    }
    return false;
}

}  // namespace

uint16_t icmpv6_checksum(std::span<const uint8_t, 16> src, std::span<const uint8_t, 16> dst,
                         std::span<const uint8_t> message) {
    uint64_t sum = 0;
    auto add = [&](std::span<const uint8_t> bytes) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
        // An odd last byte counts as the high half of a word whose low half is zero.
        if (bytes.size() % 2) sum += uint32_t(bytes.back()) << 8;
    };
    add(src);
    add(dst);
    // The pseudo-header holds the length as 32 bits, added here as two 16-bit words.
    sum += message.size() >> 16;
    sum += message.size() & 0xffff;
    sum += kIcmpv6;
    add(message);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

std::optional<std::vector<uint8_t>> build_icmpv6_reject(std::span<const uint8_t> dropped) {
    // The size test comes first: it makes the byte read here and the fixed address ranges below
    // valid.
    if (dropped.size() < kIpv6Header || dropped[0] >> 4 != 6) return std::nullopt;
    auto src = dropped.subspan<8, 16>();
    auto dst = dropped.subspan<24, 16>();
    if (is_multicast(dst) || is_multicast(src) || is_unspecified(src) || carries_icmpv6_error(dropped))
        return std::nullopt;

    // A 1500-byte packet is quoted up to 1232 bytes, giving a payload of 1240 (0x04d8) and an
    // answer of exactly 1280 bytes.
    size_t quoted = std::min(dropped.size(), kIcmpv6QuoteLimit);
    size_t payload = 8 + quoted;
    std::vector<uint8_t> out(kIpv6Header + payload, 0);
    out[0] = 0x60;
    out[4] = static_cast<uint8_t>(payload >> 8);
    out[5] = static_cast<uint8_t>(payload);
    out[6] = kIcmpv6;
    out[7] = 64;
    std::copy(dst.begin(), dst.end(), out.begin() + 8);
    std::copy(src.begin(), src.end(), out.begin() + 24);
    uint8_t* icmp = out.data() + kIpv6Header;
    icmp[0] = 1;  // destination unreachable
    icmp[1] = 0;  // no route to destination
    std::copy_n(dropped.begin(), quoted, icmp + 8);
    // Computed once everything else is in place, over the swapped addresses and with the checksum
    // field still zero from the allocation.
    uint16_t sum = icmpv6_checksum(std::span<const uint8_t, 16>(out.data() + 8, 16),
                                   std::span<const uint8_t, 16>(out.data() + 24, 16),
                                   std::span<const uint8_t>(icmp, payload));
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    return out;
}

}  // namespace korvane::tun
