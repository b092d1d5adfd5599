#pragma once
// The process-wide default network interface: chosen at start-up, chosen again after every
// change of the address table, and every change of the choice announced on a broadcast.

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "platform/net_interface.hpp"
#include "utils/change_broadcast.hpp"
#include "utils/error.hpp"

namespace korvane::net {

inline constexpr size_t kChangeBroadcastCapacity = 8;

// The first interface in `ifaces` that is usable and whose lower-cased name contains none of
// the tunnel markers ("tun", "tap", "ppp", "wg", "ipsec", "awdl", "llw"); nothing when none is.
NetInterfacePtr select_default_from(const std::vector<NetInterfacePtr>& ifaces);

class InterfaceTracker {
public:
    using Lister = std::function<std::vector<NetInterfacePtr>()>;
    explicit InterfaceTracker(Lister lister) : list_(std::move(lister)) {}

    NetInterfacePtr select_default_interface() const;
    // Stores a new choice (a different index, or none any more) and announces it.
    void update_default_interface();
    NetInterfacePtr default_interface() const;
    void broadcast_interface_change() const;

    // Installs the sender of interface-change notifications (start-up does this once).
    void set_change_sender(ChangeBroadcast::Sender sender);
    // A receiver of later interface changes; nothing before start-up.
    std::optional<ChangeBroadcast::Receiver> subscribe_interface_changes() const;

    // The first interface named `name` exactly, or holding `ipv4`.
    Result<NetInterfacePtr> find_interface(std::string_view name,
                                           std::optional<boost::asio::ip::address_v4> ipv4 = std::nullopt) const;

    // Re-selects on every address change until the change channel closes. A receiver that fell
    // behind re-selects once for everything it missed and keeps listening.
    boost::asio::awaitable<void> interface_watcher_task(ChangeBroadcast::Receiver changes);

private:
    Lister list_;
    mutable std::shared_mutex default_mutex_;
    NetInterfacePtr default_;
    mutable std::shared_mutex sender_mutex_;
    std::optional<ChangeBroadcast::Sender> sender_;
};

// The tracker of this process, over the system's interfaces.
InterfaceTracker& interface_tracker();

NetInterfacePtr default_interface();
Result<NetInterfacePtr> find_interface(std::string_view name,
                                       std::optional<boost::asio::ip::address_v4> ipv4 = std::nullopt);
std::optional<ChangeBroadcast::Receiver> subscribe_interface_changes();

// Called once by the start sequence right after the log set-up (needs the runtime): raises the
// open-file limit, selects the default interface, starts the address-change watcher thread and
// the tracked task that follows it.
void start_interface_monitor();
// Aborts the watcher task that start_interface_monitor started, so no change of the default
// interface reaches the TUN inbound while shutdown restores its routing. The shutdown sequence
// calls it after "Stopping inbound listeners..."; before the start, or a second time, it does
// nothing.
void stop_network_monitor();

}  // namespace korvane::net
