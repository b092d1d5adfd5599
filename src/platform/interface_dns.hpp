#pragma once
// The DNS servers an interface resolves through: read, replaced, and given back as they were.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include "platform/net_interface.hpp"
#include "platform/restore_entry.hpp"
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

// A change that a previous run left in the restore file under `key` ("resolv_conf" or
// "resolvectl"), refused unless it is one this system's change writes: the resolver
// configuration's own file (its link resolved as a change resolves it), a link that is there.
Result<RestoreEntryReplay> read_dns_entry(std::string_view key, const nlohmann::json& entry);

// Where the resolver configuration is read and changed without resolvectl: /etc/resolv.conf
// unless replaced (tests). Gives the one before.
std::filesystem::path replace_resolv_conf_path(std::filesystem::path path);

}  // namespace korvane::platform
