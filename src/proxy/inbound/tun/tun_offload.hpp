#pragma once
// The packet work that the adapter's offloads leave to us, as pure functions over bytes: the
// checksums the system leaves open, TCP segments of one connection joined into one
// super-segment that the system cuts up (or takes whole) on its side, and the system's
// super-segments cut into the segments the stack takes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/tun_device.hpp"

namespace korvane::tun {

// The ones'-complement sum of `data` added to `seed`, folded to 16 bits, in the order of the
// bytes in memory (the sum is the same whichever order the machine keeps its words in).
uint16_t ones_sum(std::span<const uint8_t> data, uint16_t seed = 0);

// Fills in the checksum `offload` says is open; false when it points outside the packet.
bool complete_checksum(std::span<uint8_t> packet, const platform::TunOffload& offload);

// Appends `segment` to `frame` when it is the next segment of the same TCP connection and
// direction with the same acknowledgement, headers and flags (ACK, PSH), no larger than the
// frame's segments, every one of which is as large as the first; `offload` then describes the
// super-segment, whose checksum is left open. IPv4 without options or fragments, IPv6 without
// extension headers, 64 KiB at most. False (nothing changed) otherwise.
bool join_segment(std::vector<uint8_t>& frame, platform::TunOffload& offload, std::span<const uint8_t> segment);

// Whether `newer` makes `older` needless: both bare acknowledgements (no data, no flag but ACK)
// of the same connection and direction, `newer` acknowledging more, or as much with a larger
// window. An acknowledgement repeated unchanged is a signal of loss and supersedes nothing.
bool supersedes_ack(std::span<const uint8_t> older, std::span<const uint8_t> newer);

// A TCP super-segment as the system hands it over: its headers, read from the packet itself (the
// offload's `hdr_len` may reach into the payload), and segments of `mss` payload bytes.
struct SuperSegment {
    size_t ip_len = 0;
    size_t hdr_len = 0;
    size_t payload = 0;
    size_t mss = 0;
    size_t count() const { return (payload + mss - 1) / mss; }
    // The size of segment `i` as a whole packet.
    size_t size(size_t i) const { return hdr_len + std::min(mss, payload - i * mss); }
};

// None when `offload` describes no super-segment, or one we cannot cut: IPv4 with options or
// fragments, IPv6 with extension headers, a SYN or RST, a length that disagrees with the packet.
std::optional<SuperSegment> super_segment(std::span<const uint8_t> frame, const platform::TunOffload& offload);

// Writes segment `i` of `frame` as a whole packet into `out` (`s.size(i)` bytes): the headers with
// its length, sequence number and (IPv4) identification, FIN and PSH on the last segment only, CWR
// on the first only, and every checksum complete, as a segment the system sent on its own would be.
void cut_segment(std::span<const uint8_t> frame, const SuperSegment& s, size_t i, uint8_t* out);

}  // namespace korvane::tun
