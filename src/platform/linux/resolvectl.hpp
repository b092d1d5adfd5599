#pragma once
// systemd-resolved's per-link DNS servers, through resolvectl where resolved serves this
// machine's names.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/system_command.hpp"
#include "utils/error.hpp"

namespace korvane::platform::resolvectl {

// Whether resolved serves the names of this process: /etc/resolv.conf is one of its files, and
// this process is in the network namespace resolved runs in (PID 1's). Inside another one
// (`ip netns exec`) its links are not ours, and the namespace's own resolv.conf is used.
bool manages_dns();

// "resolvectl dns LINK" reads the link's servers; with servers it sets them.
SystemCommand dns_command(const std::string& link, const std::vector<boost::asio::ip::address>& servers = {});
// Drops what was set at run time, so the link's manager (networkd, DHCP) decides again.
SystemCommand revert_command(const std::string& link);

// The answer of "resolvectl dns LINK": "Link 2 (eth0): 192.0.2.1 2001:db8::1%2#dns.example".
std::vector<boost::asio::ip::address> parse_dns(std::string_view out);

struct Change {
    std::string link;
    std::vector<boost::asio::ip::address> before;
};

Result<std::vector<boost::asio::ip::address>> read_servers(const CommandRunner& run, const std::string& link);
// `before_set` sees the change before the link's servers are set; its failure leaves them.
Result<Change> override_servers(const CommandRunner& run, const std::string& link,
                                const std::vector<boost::asio::ip::address>& servers,
                                const std::function<Result<void>(const Change&)>& before_set = {});
// The servers the link had, set again; a link that had none is reverted.
Result<void> restore(const CommandRunner& run, const Change& change);

}  // namespace korvane::platform::resolvectl
