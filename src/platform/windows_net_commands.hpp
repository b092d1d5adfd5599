#pragma once
// The Windows forms of the interface and DNS settings: the netsh and PowerShell commands, as
// argument vectors, and the readers of their output. Pure, compiled everywhere, so that every
// form is tested here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/net_interface.hpp"
#include "platform/system_command.hpp"

namespace korvane::platform::windows {

// Commands name an interface by its friendly name, else by its adapter name.
std::string command_name(const net::NetInterface& iface);

// Text for a single-quoted PowerShell string: every ' doubled.
std::string powershell_single_quoted(std::string_view text);

SystemCommand netsh_set_metric(const std::string& name, bool ipv6, uint32_t metric);
SystemCommand netsh_dns_from_dhcp(const std::string& name, bool ipv6);
SystemCommand netsh_set_static_dns(const std::string& name, const boost::asio::ip::address& server);
// `position` counts from 1 in its family's list; the first server is set, never added.
SystemCommand netsh_add_dns(const std::string& name, const boost::asio::ip::address& server, size_t position);
SystemCommand powershell_read_dns(const std::string& name);
SystemCommand netsh_show_config(const std::string& name);

// Every command of an operation, in order. Each one's failure fails the operation.
std::vector<SystemCommand> set_metric_commands(const net::NetInterface& iface, uint32_t metric);
std::vector<SystemCommand> reset_dns_commands(const net::NetInterface& iface);
// IPv4 servers (the first set, the others added), the IPv6 ones the same way, or "::1" as the
// IPv6 server when none is given.
std::vector<SystemCommand> set_dns_commands(const net::NetInterface& iface,
                                            const std::vector<boost::asio::ip::address>& servers);

// PowerShell's compressed JSON: an array of strings (those that are addresses, when any is) or
// one string holding an address. Nothing when the output tells nothing, so netsh is asked.
std::optional<std::vector<boost::asio::ip::address>> parse_powershell_dns(std::string_view out);
// The DNS block of "netsh interface ip show config".
std::vector<boost::asio::ip::address> parse_netsh_dns(std::string_view out);

// PowerShell's answer when it gives addresses, else netsh's (whose failure is the error).
Result<std::vector<boost::asio::ip::address>> read_interface_dns(const CommandRunner& run,
                                                                 const net::NetInterface& iface);

}  // namespace korvane::platform::windows
