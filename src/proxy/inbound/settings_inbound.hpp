#pragma once
// What the "http", "socks5" and "mix" inbounds share: the settings of their entry and the base
// that holds them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "net/login_throttle.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

// The logins an inbound accepts: username and password.
using UserList = std::vector<std::pair<std::string, std::string>>;
using SharedUsers = std::shared_ptr<const UserList>;

// True when some pair has exactly this username and password. Every pair is compared in full,
// so neither the position of a match nor a near miss shows in the time taken.
bool users_contain(const UserList& users, std::string_view username, std::string_view password);

// The process's login throttle for a client of these inbounds.
net::LoginGate proxy_login_gate(const SocketAddr& client, const std::optional<SocketAddr>& local);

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
