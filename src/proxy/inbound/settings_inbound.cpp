/*
 * Turns an inbound's config entry into checked settings and answers login questions for the
 * inbounds that use them. The settings are built once; the user list is shared read-only from then
 * on.
 */
#include "proxy/inbound/settings_inbound.hpp"

#include <fmt/format.h>

#include "utils/constant_time_equal.hpp"

namespace korvane::proxy {

Result<InboundSettings> inbound_settings(std::string_view kind, const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(SocketAddr addr,
                  listen_socket_addr(cfg, {"Required address", "Required port", "failed to parse SocketAddr"}));
    // Half a login is a mistaken one (a misspelt key): serving without any would open the proxy
    // to everyone the user meant to keep out.
    if (cfg.username.has_value() != cfg.password.has_value()) {
        // Exactly one of the two is set here, so a lone username yields "has username but no
        // password".
        auto [given, missing] = cfg.username ? std::pair{"username", "password"} : std::pair{"password", "username"};
        return Error(fmt::format("{} inbound has {} but no {}: a login needs both", kind, given, missing));
    }
    InboundSettings s;
    if (cfg.username) s.users = std::make_shared<const UserList>(UserList{{*cfg.username, *cfg.password}});
    s.idle_timeout = std::chrono::seconds(cfg.idle_timeout.value_or(30));
    s.listen_addr = addr;
    s.set_system_proxy = cfg.set_system_proxy;
    return s;
}

bool users_contain(const UserList& users, std::string_view username, std::string_view password) {
    // Both halves must match within one pair: the first user's name with the second user's
    // password is refused. An empty list matches nothing.
    bool found = false;
    for (const auto& [u, p] : users) {
        bool user_ok = constant_time_equal(username, u);
        bool pass_ok = constant_time_equal(password, p);
        found |= user_ok & pass_ok;
    }
    return found;
}

net::LoginGate proxy_login_gate(const SocketAddr& client, const std::optional<SocketAddr>& local) {
    net::LoginGate gate{&net::LoginThrottle::shared(), client.tcp(), {}};
    // An unreadable local address leaves the gate's field at its default.
    if (local) gate.local = local->tcp();
    return gate;
}

}  // namespace korvane::proxy
