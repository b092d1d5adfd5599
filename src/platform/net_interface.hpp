#pragma once
// One network adapter as the interface enumeration reports it. Immutable and shared. It sits with
// the enumeration that fills it, in the namespace of the network code that reads it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace korvane::net {

struct Ipv4Net {
    boost::asio::ip::address_v4 addr;
    uint8_t prefix = 0;
    bool operator==(const Ipv4Net&) const = default;
};

struct Ipv6Net {
    boost::asio::ip::address_v6 addr;
    uint8_t prefix = 0;
    bool operator==(const Ipv6Net&) const = default;
};

struct Gateway {
    std::vector<boost::asio::ip::address_v4> ipv4;
    std::vector<boost::asio::ip::address_v6> ipv6;
    bool operator==(const Gateway&) const = default;
};

struct NetInterface {
    uint32_t index = 0;
    std::string name;
    std::optional<std::string> friendly_name;
    bool up = false;
    bool loopback = false;
    std::vector<Ipv4Net> ipv4;
    std::vector<Ipv6Net> ipv6;
    std::optional<Gateway> gateway;
    bool operator==(const NetInterface&) const = default;
};

using NetInterfacePtr = std::shared_ptr<const NetInterface>;

// Up, not loopback, with an address and a gateway.
bool is_usable(const NetInterface& iface);

// "friendly (name index first-ipv4-gateway usable)", the form log lines show.
std::string describe_interface(const NetInterface& iface);

// Every field, for TRACE lines.
std::string debug_interface(const NetInterface& iface);

}  // namespace korvane::net
