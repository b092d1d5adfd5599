#pragma once
// The texts of a routing rule's lists turned into typed values. Each parser reads its entries in
// order and stops at the first bad one with that entry's error; the rule compiler puts the
// list's own message in front.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/config.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

enum class NetworkType { Tcp, Udp };

// The two record types a rule can ask a sniffed query for.
inline constexpr uint16_t kQueryTypeA = 1;
inline constexpr uint16_t kQueryTypeAAAA = 28;

// An address with a prefix length; the address keeps any host bits it was written with.
struct IpNetwork {
    boost::asio::ip::address address;
    uint8_t prefix_len = 0;

    // Same family and the same leading prefix_len bits.
    bool contains(const boost::asio::ip::address& ip) const;
    bool operator==(const IpNetwork&) const = default;
};

struct PortRange {
    uint16_t low = 0;
    uint16_t high = 0;
    bool operator==(const PortRange&) const = default;
};

// "rule", "proxy", "direct" in any case; else "Unsupported RouterMode: {}".
Result<std::vector<config::RouterMode>> parse_router_modes(const std::vector<std::string>& entries);
// "TCP", "UDP" in any case; else "Unsupported NetworkType: {}".
Result<std::vector<NetworkType>> parse_network_types(const std::vector<std::string>& entries);
// "address/prefix"; else "Invalid IP CIDR format: {}".
Result<std::vector<IpNetwork>> parse_ip_cidrs(const std::vector<std::string>& entries);
// "port" or "low-high", blanks around the parts allowed.
Result<std::vector<PortRange>> parse_port_ranges(const std::vector<std::string>& entries);
// "A", "AAAA" in any case; else "Unsupported DNS query type: {}".
Result<std::vector<uint16_t>> parse_query_types(const std::vector<std::string>& entries);

bool cidr_list_contains(const std::vector<IpNetwork>& networks, const boost::asio::ip::address& ip);

}  // namespace korvane::proxy
