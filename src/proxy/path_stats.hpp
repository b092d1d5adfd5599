#pragma once
// Figures of a QUIC path, as an outbound reports them and the observer keeps them. A leaf: the
// observer and the API need the type without the outbound interface.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace korvane::proxy {

struct PathStats {
    uint64_t lost_packets = 0;
    uint64_t sent_packets = 0;
    uint16_t mtu = 0;
    float rtt = 0;  // milliseconds
    bool operator==(const PathStats&) const = default;
};
// {"lost_packets", "sent_packets", "mtu", "rtt"} in this order; rtt is null when not finite.
void to_json(nlohmann::ordered_json& j, const PathStats& s);

}  // namespace korvane::proxy
