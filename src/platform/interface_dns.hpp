#pragma once
// The DNS servers an interface resolves through: read, replaced, and given back as they were.

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include "platform/net_interface.hpp"
#include "utils/error.hpp"

namespace korvane::platform {

// The DNS servers the system resolves through for this interface, in the system's order.
Result<std::vector<boost::asio::ip::address>> read_interface_dns(const net::NetInterface& iface);

// One replacement of an interface's DNS servers, remembering what was there.
class DnsChange {
public:
    virtual ~DnsChange() = default;
    // Puts back the servers that were there before, exactly, whether they came from DHCP or
    // were set by hand.
    virtual Result<void> restore() = 0;
};

// Makes `servers` the interface's DNS servers. A failure changes nothing.
Result<std::unique_ptr<DnsChange>> set_interface_dns(const net::NetInterface& iface,
                                                     const std::vector<boost::asio::ip::address>& servers);

// Gives back a change that a previous run left in the restore file under `key` ("resolv_conf"
// or "resolvectl").
Result<void> replay_dns_entry(std::string_view key, const nlohmann::json& entry);

}  // namespace korvane::platform
