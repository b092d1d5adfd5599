#pragma once
// What the "http", "socks5" and "mix" inbounds share: the settings of their entry and the base
// that holds them.

#include <chrono>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "proxy/codec/http_head.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

using UserList = codec::UserList;
using SharedUsers = std::shared_ptr<const UserList>;

// What the "http", "socks5" and "mix" inbounds read from their entry.
struct InboundSettings {
    SharedUsers users;  // one pair when `username` and `password` are set, none when neither is
    std::chrono::seconds idle_timeout{30};
    SocketAddr listen_addr;
    bool set_system_proxy = false;
};
// "Required address", "Required port", "failed to parse SocketAddr" (with the reason as cause), and
// "{kind} inbound has password but no username: a login needs both" (or the reverse); the
// caller names the inbound.
Result<InboundSettings> inbound_settings(std::string_view kind, const config::InboundConfig& cfg);

// What the three kinds hold: their tag and settings, fixed once built.
class SettingsInbound : public Inbound {
public:
    SettingsInbound(std::string tag, InboundSettings settings) : tag_(std::move(tag)), settings_(std::move(settings)) {}
    const std::string& tag() const override { return tag_; }

protected:
    std::string tag_;
    InboundSettings settings_;
};

}  // namespace korvane::proxy
