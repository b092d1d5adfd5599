// Linux: the split routes are device routes in the main table, added and deleted by rtnetlink;
// those of a family the adapter does not carry are unreachable routes instead.
// A gateway on the adapter itself is refused for IPv6 ("Gateway can not be a local address"),
// so the adapter's own address becomes the routes' preferred source instead.
#include "platform/routes.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "platform/linux/netlink.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kLog = "korvane::premium::routes::linux";

// A route of the main table to exactly one destination, as the kernel lists it.
struct ListedRoute {
    uint8_t type = RTN_UNICAST;
    uint32_t oif = 0;
    uint32_t priority = 0;
    std::optional<ip::address> prefsrc;
    uint32_t mtu = 0;
};

std::optional<ip::address> address_attr(const rtattr* a, bool v4) {
    const size_t len = RTA_PAYLOAD(a);
    if (v4 && len == 4) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), RTA_DATA(a), 4);
        return ip::address(ip::address_v4(b));
    }
    if (!v4 && len == 16) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), RTA_DATA(a), 16);
        return ip::address(ip::address_v6(b));
    }
    return std::nullopt;
}

uint32_t u32_attr(const rtattr* a) {
    uint32_t v = 0;
    if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
    return v;
}

// Every route of the main table to `dest`, whatever its device.
Result<std::vector<ListedRoute>> routes_to(const RouteDestination& dest) {
    const bool v4 = dest.addr.is_v4();
    linux_nl::NetlinkRequest req(RTM_GETROUTE, NLM_F_DUMP);
    req.body<rtmsg>()->rtm_family = v4 ? AF_INET : AF_INET6;
    std::vector<ListedRoute> found;
    int err = req.dump([&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWROUTE) return;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
        if (rt->rtm_family != (v4 ? AF_INET : AF_INET6) || rt->rtm_dst_len != dest.prefix ||
            (rt->rtm_flags & RTM_F_CLONED))
            return;
        ListedRoute route;
        route.type = rt->rtm_type;
        uint32_t table = rt->rtm_table;
        std::optional<ip::address> dst;
        int len = static_cast<int>(RTM_PAYLOAD(&h));
        for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            switch (a->rta_type) {
                case RTA_TABLE: table = u32_attr(a); break;
                case RTA_DST: dst = address_attr(a, v4); break;
                case RTA_OIF: route.oif = u32_attr(a); break;
                case RTA_PRIORITY: route.priority = u32_attr(a); break;
                case RTA_PREFSRC: route.prefsrc = address_attr(a, v4); break;
                case RTA_METRICS: {
                    int mlen = static_cast<int>(RTA_PAYLOAD(a));
                    for (const auto* m = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(m, mlen); m = RTA_NEXT(m, mlen))
                        if (m->rta_type == RTAX_MTU) route.mtu = u32_attr(m);
                    break;
                }
                default: break;
            }
        }
        if (table != RT_TABLE_MAIN || dst != dest.addr) return;
        found.push_back(route);
    });
    if (err != 0) return Error::from_os(err).context(fmt::format("failed to list the routes to {}", dest.to_string()));
    return found;
}

// Whether `listed` is the route korvane adds for `route` on `tun`.
bool is_ours(const ListedRoute& listed, const net::NetInterface& tun, const SplitRoute& route,
             const std::optional<ip::address>& source) {
    if (route.unreachable) return listed.type == RTN_UNREACHABLE;
    return listed.type == RTN_UNICAST && listed.oif == tun.index && listed.prefsrc == source && listed.mtu == route.mtu;
}

std::string describe_holder(const ListedRoute& listed, const net::NetInterface& tun) {
    switch (listed.type) {
        case RTN_UNICAST: break;
        case RTN_UNREACHABLE: return "as an unreachable route";
        case RTN_BLACKHOLE: return "as a blackhole route";
        case RTN_PROHIBIT: return "as a prohibit route";
        default: return fmt::format("as a route of type {}", listed.type);
    }
    char name[IF_NAMESIZE] = {};
    if (listed.oif == tun.index) return fmt::format("on {} with other attributes (source address or MTU)", tun.name);
    if (listed.oif != 0 && ::if_indextoname(listed.oif, name)) return fmt::format("on device {}", name);
    return fmt::format("on device index {}", listed.oif);
}

Result<void> change_route(bool adding, const net::NetInterface& tun, const SplitRoute& route);

// After an add the kernel takes the route of the lowest metric among those to the destination;
// unless that is ours, the traffic goes elsewhere (a VPN's own split routes), and so does all of
// it once that other route goes. Then the add is a failure that names who holds the route.
Result<void> check_route_taken(const net::NetInterface& tun, const SplitRoute& route,
                               const std::optional<ip::address>& source, bool existed) {
    auto listed = routes_to(route.dest);
    if (!listed) {
        // An existing route that can not be seen may not be ours.
        if (existed) return std::move(listed).error();
        return {};
    }
    const ListedRoute* taken = nullptr;
    for (const auto& r : *listed)
        if (!taken || r.priority < taken->priority || (r.priority == taken->priority && !is_ours(*taken, tun, route, source)))
            taken = &r;
    if (!taken || is_ours(*taken, tun, route, source)) {
        if (existed) KLOG_WARN(kLog, "route to destination {} iface {} already exists", route.to_string(), tun.name);
        return {};
    }
    std::string message = fmt::format(
        "route to destination {} is held {}, not by iface {}: traffic would not enter the TUN device; remove that "
        "route first",
        route.to_string(), describe_holder(*taken, tun), tun.name);
    KLOG_ERROR(kLog, "{}", message);
    if (!existed) (void)change_route(false, tun, route);
    return Error(std::move(message));
}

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
    if (route.unreachable && err == EAFNOSUPPORT) return {};
    if (adding && (err == 0 || err == EEXIST)) return check_route_taken(tun, route, source, err == EEXIST);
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
