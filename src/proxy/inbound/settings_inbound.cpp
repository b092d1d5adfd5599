#include "proxy/inbound/settings_inbound.hpp"

#include <fmt/format.h>

namespace korvane::proxy {

Result<InboundSettings> inbound_settings(const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(SocketAddr addr,
                  listen_socket_addr(cfg, {"Required address", "Required port", "failed to parse SocketAddr"}));
    InboundSettings s;
    if (cfg.username && cfg.password)
        s.users = std::make_shared<const UserList>(UserList{{*cfg.username, *cfg.password}});
    s.idle_timeout = std::chrono::seconds(cfg.idle_timeout.value_or(30));
    s.listen_addr = addr;
    s.set_system_proxy = cfg.set_system_proxy;
    return s;
}

}  // namespace korvane::proxy
