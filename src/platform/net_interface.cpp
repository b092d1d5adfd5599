/*
 * Judges whether an adapter can carry traffic and renders it as text, in a short form that
 * includes that verdict and in a full one. The functions only read the adapter they are given and
 * keep no state.
 */
#include "platform/net_interface.hpp"

#include <utility>

#include <fmt/format.h>

namespace korvane::net {

// The gateway test asks only whether the optional is set; a Gateway with both lists empty passes.
bool is_usable(const NetInterface& i) {
    return i.up && !i.loopback && (!i.ipv4.empty() || !i.ipv6.empty()) && i.gateway.has_value();
}

std::string describe_interface(const NetInterface& i) {
    std::string gw;
    // Stays empty when the adapter has only IPv6 gateways.
    if (i.gateway && !i.gateway->ipv4.empty()) gw = i.gateway->ipv4.front().to_string();
    return fmt::format("{} ({} {} {} {})", i.friendly_name.value_or(""), i.name, i.index, gw, is_usable(i));
}

std::string debug_interface(const NetInterface& i) {
    std::string out = fmt::format("NetInterface {{ index: {}, name: \"{}\", up: {}, loopback: {}, ipv4: [", i.index,
                                  i.name, i.up, i.loopback);
    for (size_t k = 0; k < i.ipv4.size(); ++k)
        out += fmt::format("{}{}/{}", k ? ", " : "", i.ipv4[k].addr.to_string(), i.ipv4[k].prefix);
    out += "], ipv6: [";
    for (size_t k = 0; k < i.ipv6.size(); ++k)
        out += fmt::format("{}{}/{}", k ? ", " : "", i.ipv6[k].addr.to_string(), i.ipv6[k].prefix);
    out += "], gateway: ";
    if (!i.gateway) {
        out += "none }";
        return out;
    }
    out += "[";
    // Shared by both loops, so a comma also separates the last IPv4 gateway from the first IPv6
    // one.
    bool first = true;
    for (const auto& g : i.gateway->ipv4) out += fmt::format("{}{}", std::exchange(first, false) ? "" : ", ", g.to_string());
    for (const auto& g : i.gateway->ipv6) out += fmt::format("{}{}", std::exchange(first, false) ? "" : ", ", g.to_string());
    out += "] }";
    return out;
}

}  // namespace korvane::net
