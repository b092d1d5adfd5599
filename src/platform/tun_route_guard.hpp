#pragma once
// The set-up of TUN routing and its undo, in the order every platform follows; the system's
// operations come in through TunRoutingOps, so that tests can record them and fail any one.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "platform/net_interface.hpp"
#include "platform/tun_routing.hpp"
#include "utils/error.hpp"
#include "utils/watch_flag.hpp"

namespace korvane::platform {

// Written as the default interface's DNS server when all its servers are private: a resolver
// behind the old network (a home router) is not reachable once all traffic leaves through the
// TUN adapter.
inline const boost::asio::ip::address_v4 kFallbackDns{{8, 8, 8, 8}};

// The TUN adapter's routes get this interface metric.
inline constexpr uint32_t kTunMetric = 1;

// Loopback, unspecified, RFC 1918, link-local IPv4 and unique-local IPv6. Link-local IPv6 and
// shared address space count as public.
bool is_private_resolver(const boost::asio::ip::address& addr);

class TunRoutingOps {
public:
    virtual ~TunRoutingOps() = default;
    virtual Result<void> enable_device() = 0;
    virtual Result<void> disable_device() = 0;
    virtual Result<std::vector<boost::asio::ip::address>> read_dns(const net::NetInterface& iface) = 0;
    virtual Result<void> set_dns(const net::NetInterface& iface, const std::vector<boost::asio::ip::address>& servers) = 0;
    // Gives back what the last successful set_dns replaced.
    virtual Result<void> restore_dns(const net::NetInterface& iface) = 0;
    virtual Result<void> set_metric(const net::NetInterface& tun, uint32_t metric) = 0;
    // The split route set: all or nothing.
    virtual Result<void> add_routes(const net::NetInterface& tun) = 0;
    virtual void remove_routes(const net::NetInterface& tun) = 0;
};

class TunRouteGuard final : public TunRouting {
public:
    using DefaultInterface = std::function<net::NetInterfacePtr()>;
    // Records the current default interface; changes nothing.
    TunRouteGuard(net::NetInterfacePtr tun_iface, WatchFlag::Sender ready, DefaultInterface default_interface,
                  std::unique_ptr<TunRoutingOps> ops);
    ~TunRouteGuard() override;

    // setup_tun_routing, run on the blocking pool: it waits for system commands.
    boost::asio::awaitable<Result<void>> setup() override;
    void restore() override;

    Result<void> setup_tun_routing();
    void restore_routing();
    void restore_interface_dns();

    bool routes_installed() const { return routes_installed_; }
    bool dns_overridden() const { return dns_overridden_; }

private:
    net::NetInterfacePtr default_iface_;
    net::NetInterfacePtr tun_iface_;
    WatchFlag::Sender ready_;
    DefaultInterface read_default_;
    std::unique_ptr<TunRoutingOps> ops_;
    bool routes_installed_ = false;
    bool dns_overridden_ = false;
};

}  // namespace korvane::platform
