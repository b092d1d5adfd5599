// Linux: the split routes are device routes in the main table, added and deleted by rtnetlink;
// those of a family the adapter does not carry are unreachable routes instead.
// A gateway on the adapter itself is refused for IPv6 ("Gateway can not be a local address"),
// so the adapter's own address becomes the routes' preferred source instead.
#include "platform/routes.hpp"

#include <cerrno>
#include <optional>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/linux/netlink.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kLog = "korvane::premium::routes::linux";

Result<void> change_route(bool adding, const net::NetInterface& tun, const SplitRoute& route) {
    const RouteDestination& dest = route.dest;
    KLOG_WARN(kLog, "{} route to destination {} iface {}", adding ? "adding" : "deleting", dest.to_string(),
              tun.name);
    std::optional<ip::address> source;
    if (!route.unreachable) {
        KV_TRY_ASSIGN(source, route_next_hop(tun, dest));
    }

    linux_nl::NetlinkRequest req(adding ? RTM_NEWROUTE : RTM_DELROUTE, adding ? NLM_F_CREATE | NLM_F_EXCL : 0);
    auto* rt = req.body<rtmsg>();
    bool v4 = dest.addr.is_v4();
    rt->rtm_family = v4 ? AF_INET : AF_INET6;
    rt->rtm_dst_len = dest.prefix;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_STATIC;
    if (v4)
        req.attr(RTA_DST, dest.addr.to_v4().to_bytes());
    else
        req.attr(RTA_DST, dest.addr.to_v6().to_bytes());
    if (route.unreachable) {
        // The kernel keeps such a route on its loopback device: it outlives the adapter.
        rt->rtm_scope = RT_SCOPE_UNIVERSE;
        rt->rtm_type = RTN_UNREACHABLE;
    } else {
        rt->rtm_scope = v4 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
        rt->rtm_type = RTN_UNICAST;
        if (v4)
            req.attr(RTA_PREFSRC, source->to_v4().to_bytes());
        else
            req.attr(RTA_PREFSRC, source->to_v6().to_bytes());
        req.attr(RTA_OIF, static_cast<uint32_t>(tun.index));
        if (adding && route.mtu != 0) req.route_mtu(route.mtu);
    }
    int err = req.send();
    // A system without IPv6 has no IPv6 to hold back.
    if (route.unreachable && err == EAFNOSUPPORT) err = 0;
    return finish_route_change(kLog, adding, tun, dest, route_status_from_errno(err), Error::from_os(err));
}

class SystemRouteTable final : public RouteTable {
public:
    Result<void> add_route(const net::NetInterface& tun, const SplitRoute& route) override {
        return change_route(true, tun, route);
    }
    Result<void> delete_route(const net::NetInterface& tun, const SplitRoute& route) override {
        return change_route(false, tun, route);
    }
};

}  // namespace

RouteTable& route_table() {
    static SystemRouteTable table;
    return table;
}

}  // namespace korvane::platform
