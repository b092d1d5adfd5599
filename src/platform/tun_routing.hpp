#pragma once
// What a TUN inbound with `auto_route` asks of the system's routing: point the machine's traffic
// at the adapter (again after every change of the default interface), and give back everything
// that was changed when the inbound ends, however it ends.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "platform/net_interface.hpp"
#include "platform/restore_entry.hpp"
#include "platform/tun_device.hpp"
#include "utils/error.hpp"
#include "utils/watch_flag.hpp"

namespace korvane::platform {

class TunRouting {
public:
    // Restores whatever is still changed. Runs when the inbound's task is dropped, also when it
    // is cancelled mid-way, so it must not wait for anything asynchronous.
    virtual ~TunRouting() = default;
    // Restores the previous changes, then sets everything up for the current default interface.
    // `ready` reads false while the adapter is being reconfigured.
    virtual boost::asio::awaitable<Result<void>> setup() = 0;
    // Takes back what setup changed; failures are swallowed.
    virtual void restore() = 0;
};

struct TunRoutingParts {
    TunDevicePtr device;
    net::NetInterfacePtr tun_iface;  // name, index, the IPv4 address as /32, the IPv6 network
    WatchFlag::Sender ready;
    // The current default interface (the tracker's), read at creation and at every setup.
    std::function<net::NetInterfacePtr()> default_interface;
};

// The routing of this system (a TunRouteGuard over the system's operations). Changes nothing
// until setup.
std::unique_ptr<TunRouting> make_tun_routing(TunRoutingParts parts);

// The split routes that a previous run left in the restore file ("routes"); the replay deletes
// them when their device is still there.
Result<RestoreEntryReplay> read_routes_entry(const nlohmann::json& entry);

}  // namespace korvane::platform
