#pragma once
// SOCKS5 and HTTP proxy clients on one port, told apart by a peek at the first byte.

#include "proxy/inbound/http.hpp"
#include "proxy/inbound/inbound.hpp"

namespace korvane::proxy {

class MixInbound final : public SettingsInbound {
public:
    using SettingsInbound::SettingsInbound;
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);
    std::string_view protocol() const override { return "mix"; }
    boost::asio::awaitable<Result<void>> run() override;
};

}  // namespace korvane::proxy
