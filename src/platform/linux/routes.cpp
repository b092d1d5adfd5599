// Linux: the split routes are device routes in the main table, added and deleted by rtnetlink.
// A gateway on the adapter itself is refused for IPv6 ("Gateway can not be a local address"),
// so the adapter's own address becomes the routes' preferred source instead.
#include "platform/routes.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/linux/netlink.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace {

constexpr std::string_view kLog = "korvane::premium::routes::linux";

Result<void> change_route(bool adding, const net::NetInterface& tun, const RouteDestination& dest) {
    KLOG_WARN(kLog, "{} route to destination {} iface {}", adding ? "adding" : "deleting", dest.to_string(),
              tun.name);
    KV_TRY_ASSIGN(auto source, route_next_hop(tun, dest));

    linux_nl::NetlinkRequest req(adding ? RTM_NEWROUTE : RTM_DELROUTE, adding ? NLM_F_CREATE | NLM_F_EXCL : 0);
    auto* rt = req.body<rtmsg>();
    rt->rtm_family = dest.addr.is_v4() ? AF_INET : AF_INET6;
    rt->rtm_dst_len = dest.prefix;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_STATIC;
    rt->rtm_scope = dest.addr.is_v4() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rt->rtm_type = RTN_UNICAST;
    if (dest.addr.is_v4()) {
        req.attr(RTA_DST, dest.addr.to_v4().to_bytes());
        req.attr(RTA_PREFSRC, source.to_v4().to_bytes());
    } else {
        req.attr(RTA_DST, dest.addr.to_v6().to_bytes());
        req.attr(RTA_PREFSRC, source.to_v6().to_bytes());
    }
    req.attr(RTA_OIF, static_cast<uint32_t>(tun.index));
    int err = req.send();
    return finish_route_change(kLog, adding, tun, dest, route_status_from_errno(err), Error::from_os(err));
}

class SystemRouteTable final : public RouteTable {
public:
    Result<void> add_route(const net::NetInterface& tun, const RouteDestination& dest) override {
        return change_route(true, tun, dest);
    }
    Result<void> delete_route(const net::NetInterface& tun, const RouteDestination& dest) override {
        return change_route(false, tun, dest);
    }
};

}  // namespace

RouteTable& route_table() {
    static SystemRouteTable table;
    return table;
}

}  // namespace korvane::platform
