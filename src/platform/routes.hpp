#pragma once
// Single routes on the TUN adapter, and the split route set that sends all traffic into it.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/net_interface.hpp"
#include "utils/error.hpp"

namespace korvane::platform {

// An IP network; its text is "address/prefix", as every log line shows it.
struct RouteDestination {
    boost::asio::ip::address addr;
    uint8_t prefix = 0;
    std::string to_string() const;
    bool operator==(const RouteDestination&) const = default;
};

// One route of the split set.
struct SplitRoute {
    RouteDestination dest;
    // Packets over this size are not sent into the adapter (0: the link's MTU).
    uint16_t mtu = 0;
    // The family's traffic is refused here rather than sent into an adapter that cannot carry
    // it: a less specific route would otherwise take it out through another link.
    bool unreachable = false;
    std::string to_string() const { return dest.to_string(); }
    bool operator==(const SplitRoute&) const = default;
};

// What the adapter carries, as far as its routes must say it.
struct SplitRouteOptions {
    // The IPv4 MTU when it is below the link's (Linux has one MTU per link, which IPv6 needs at
    // 1280 at least); 0: the link's.
    uint16_t ipv4_mtu = 0;
    bool carries_ipv6 = true;
};

// 0.0.0.0/1 and 128.0.0.0/1, then ::/1 and 8000::/1 when the adapter has an IPv6 address.
std::vector<SplitRoute> split_route_set(const net::NetInterface& tun, const SplitRouteOptions& options = {});

// The adapter's own first address of the destination's family: the next hop (Windows) or the
// preferred source (Linux) of the route. An error when the adapter has none.
Result<boost::asio::ip::address> route_next_hop(const net::NetInterface& tun, const RouteDestination& dest);

// What the route table answered to one change.
enum class RouteStatus { done, already_exists, not_found, failed };
RouteStatus route_status_from_errno(int err);
// Windows: a status code as an HRESULT (a positive Win32 code c is 0x80070000 | (c & 0xFFFF)).
uint32_t hresult_from_win32(uint32_t code);
RouteStatus route_status_from_hresult(uint32_t hresult);

// One change of the system's route table. The system's one is route_table().
class RouteTable {
public:
    virtual ~RouteTable() = default;
    // An existing route is no failure; nor is a missing one on delete.
    virtual Result<void> add_route(const net::NetInterface& tun, const SplitRoute& route) = 0;
    virtual Result<void> delete_route(const net::NetInterface& tun, const SplitRoute& route) = 0;
};
RouteTable& route_table();

// Adds the split route set in order. On a failure the routes it added before are deleted again
// and the failure is returned, so a failed call leaves the table as it was.
Result<void> try_add_tun_route(const net::NetInterface& tun, const SplitRouteOptions& options = {},
                               RouteTable& table = route_table());
// Deletes the split route set; every failure is logged by the table and the walk goes on.
void try_remove_tun_route(const net::NetInterface& tun, const SplitRouteOptions& options = {},
                          RouteTable& table = route_table());

// How a platform's route table ends a change once the system answered: logs the outcome
// under `log_target` and gives the caller's result. `system_error` is used when it failed.
Result<void> finish_route_change(std::string_view log_target, bool adding, const net::NetInterface& tun,
                                 const RouteDestination& dest, RouteStatus status, const Error& system_error);

}  // namespace korvane::platform
