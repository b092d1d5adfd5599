/*
 * Turns "send all traffic into the adapter" into a short ordered list of routes and applies it
 * through a RouteTable, undoing the earlier additions when one fails. Adding and removing both
 * derive the list from the adapter's addresses and the options, so nothing is remembered between
 * the two calls. The status helpers reduce errno values and HRESULTs to one RouteStatus, from
 * which finish_route_change decides whether a change counts as success.
 */
#include "platform/routes.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace korvane::platform {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kLog = "korvane::premium::routes";

// Both are Win32 codes in the form hresult_from_win32 gives: 5010 is 0x1392, 1168 is 0x490.
constexpr uint32_t kHresultAlreadyExists = 0x80071392;  // ERROR_OBJECT_ALREADY_EXISTS
constexpr uint32_t kHresultNotFound = 0x80070490;       // ERROR_NOT_FOUND

}  // namespace

std::string RouteDestination::to_string() const { return fmt::format("{}/{}", addr.to_string(), prefix); }

std::vector<SplitRoute> split_route_set(const net::NetInterface& tun, const SplitRouteOptions& options) {
    std::vector<SplitRoute> set;
    // Two /1 halves cover the whole family and, being more specific than a /0 default route, win
    // over it without replacing it.
    for (const char* net : {"0.0.0.0", "128.0.0.0"})
        set.push_back({.dest = {ip::make_address_v4(net), 1}, .mtu = options.ipv4_mtu});
    if (!tun.ipv6.empty()) {
        for (const char* net : {"::", "8000::"})
            set.push_back({.dest = {ip::make_address_v6(net), 1}, .unreachable = !options.carries_ipv6});
    }
    return set;
}

Result<ip::address> route_next_hop(const net::NetInterface& tun, const RouteDestination& dest) {
    if (dest.addr.is_v4()) {
        if (tun.ipv4.empty()) return Error("tun interface has no ipv4 address");
        return ip::address(tun.ipv4.front().addr);
    }
    if (tun.ipv6.empty()) return Error("tun interface has no ipv6 address");
    return ip::address(tun.ipv6.front().addr);
}

RouteStatus route_status_from_errno(int err) {
    switch (err) {
        case 0: return RouteStatus::done;
        case EEXIST: return RouteStatus::already_exists;
        case ESRCH:
        case ENOENT: return RouteStatus::not_found;
        default: return RouteStatus::failed;
    }
}

// Zero and values with the top bit set (negative as int32_t) pass unchanged, so an HRESULT may be
// given again: 1168 becomes 0x80070490, which then stays as it is.
uint32_t hresult_from_win32(uint32_t code) {
    if (static_cast<int32_t>(code) <= 0) return code;
    return 0x80070000u | (code & 0xFFFFu);
}

RouteStatus route_status_from_hresult(uint32_t hresult) {
    switch (hresult) {
        case 0: return RouteStatus::done;
        case kHresultAlreadyExists: return RouteStatus::already_exists;
        case kHresultNotFound: return RouteStatus::not_found;
        default: return RouteStatus::failed;
    }
}

// Only the matching pair is forgiven: not_found while adding, or already_exists while deleting, is
// still a failure.
Result<void> finish_route_change(std::string_view log_target, bool adding, const net::NetInterface& tun,
                                 const RouteDestination& dest, RouteStatus status, const Error& system_error) {
    std::string where = fmt::format("to destination {} iface {}", dest.to_string(), tun.name);
    // Adding what is there, or deleting what is gone, leaves the table as the caller wants it.
    if (status == RouteStatus::done) return {};
    if (adding && status == RouteStatus::already_exists) {
        KLOG_WARN(log_target, "route {} already exists", where);
        return {};
    }
    if (!adding && status == RouteStatus::not_found) {
        KLOG_WARN(log_target, "route {} not found (might be already deleted)", where);
        return {};
    }
    std::string message = fmt::format("failed to {} route {}", adding ? "add" : "delete", where);
    KLOG_ERROR(log_target, "{}", message);
    return system_error.context(message);
}

Result<void> try_add_tun_route(const net::NetInterface& tun, const SplitRouteOptions& options, RouteTable& table) {
    KLOG_WARN(kLog, "route_all is enabled, all traffic will be routed through the tun interface");
    auto set = split_route_set(tun, options);
    if (!options.carries_ipv6 && !tun.ipv6.empty())
        KLOG_WARN(kLog, "{} carries no IPv6: IPv6 is refused while the routes are in place", tun.name);
    // The rollback runs backwards from the route before the failed one: a failure at i = 2 deletes
    // 1, then 0, and at i = 0 nothing.
    for (size_t i = 0; i < set.size(); ++i) {
        auto added = table.add_route(tun, set[i]);
        if (added) continue;
        // A half-installed set would send some traffic into the adapter with nobody to take it.
        for (size_t k = i; k-- > 0;) (void)table.delete_route(tun, set[k]);
        return added;
    }
    return {};
}

// Pass the interface as it was when adding: if its IPv6 addresses are gone by now, the rebuilt set
// lacks ::/1 and 8000::/1 and they are not deleted.
void try_remove_tun_route(const net::NetInterface& tun, const SplitRouteOptions& options, RouteTable& table) {
    for (const auto& route : split_route_set(tun, options)) (void)table.delete_route(tun, route);
}

}  // namespace korvane::platform
