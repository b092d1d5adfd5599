#pragma once
// The packet work that the adapter's offloads leave to us, as pure functions over bytes: the
// checksums the system leaves open, and TCP segments of one connection joined into one
// super-segment that the system cuts up (or takes whole) on its side.

#include <cstdint>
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

}  // namespace korvane::tun
