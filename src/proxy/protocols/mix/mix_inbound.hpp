#pragma once
// SOCKS5 and HTTP proxy clients on one port, told apart by a peek at the first byte.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/http/http_inbound.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/inbound/listener.hpp"

namespace korvane::proxy {

class MixInbound final : public SettingsInbound {
public:
    using SettingsInbound::SettingsInbound;
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);
    std::string_view protocol() const override { return "mix"; }
    boost::asio::awaitable<Result<void>> run() override;
};

// One connection of the mixed inbound: the first byte and then the handshake of its protocol,
// each within `idle_timeout`, run by the SOCKS5 and HTTP inbounds' own handlers in this
// inbound's words. Answers with the rest of its life for `in_phases`.
boost::asio::awaitable<boost::asio::awaitable<void>> mix_connection_phase(
    AcceptedConnection c, std::string tag, SharedUsers users, std::chrono::steady_clock::time_point accepted,
    std::chrono::seconds idle_timeout, RouterPtr router);

}  // namespace korvane::proxy
