#pragma once
// The addresses this process's inbounds listen on. A connection to one of them that korvane
// made itself would come straight back in, and again, to the descriptor limit.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "proxy/target_addr.hpp"

namespace korvane::proxy {

inline constexpr std::string_view kTargetIsThisProxy = "the target is this proxy itself";

// Records a bound listener for as long as the handle lives.
[[nodiscard]] std::shared_ptr<const void> record_own_listener(const boost::asio::ip::tcp::endpoint& bound);

// Whether a TCP connection to `addr` would reach a listener recorded here: its very address, or
// one of this machine's addresses at the port of a listener on the unspecified address.
bool is_own_listener(const SocketAddr& addr);

// Whether `target` names the address the client's connection arrived at (the inbound's own).
bool is_arrival_address(const TargetAddr& target, const std::optional<SocketAddr>& arrived_at);

}  // namespace korvane::proxy
