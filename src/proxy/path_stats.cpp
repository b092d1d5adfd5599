#include "proxy/path_stats.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace korvane::proxy {

namespace {

double shortest_float_value(float f) {
    // The float's own shortest decimal, read back as the double the JSON writer prints shortest:
    // 0.1f comes out as 0.1, not as 0.10000000149011612.
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, f);
    if (ec != std::errc()) return static_cast<double>(f);
    double d = 0;
    std::from_chars(text, end, d);
    return d;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PathStats& s) {
    nlohmann::ordered_json rtt = nullptr;
    if (std::isfinite(s.rtt)) rtt = shortest_float_value(s.rtt);
    j = nlohmann::ordered_json{{"lost_packets", s.lost_packets},
                               {"sent_packets", s.sent_packets},
                               {"mtu", s.mtu},
                               {"rtt", std::move(rtt)}};
}

}  // namespace korvane::proxy
