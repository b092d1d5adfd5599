// Linux: split routes through rtnetlink, DNS through resolvectl or /etc/resolv.conf. Linux has no
// interface metric: the /1 routes win over every default route by their prefix length alone, so
// setting the metric does nothing here.
#include "platform/tun_routing.hpp"

#include "platform/interface_dns.hpp"
#include "platform/routes.hpp"
#include "platform/tun_route_guard.hpp"

namespace korvane::platform {

namespace {

class SystemTunRoutingOps final : public TunRoutingOps {
public:
    explicit SystemTunRoutingOps(TunDevicePtr device) : device_(std::move(device)) {}

    Result<void> enable_device() override { return device_->enable(); }
    Result<void> disable_device() override { return device_->disable(); }
    Result<std::vector<boost::asio::ip::address>> read_dns(const net::NetInterface& iface) override {
        return read_interface_dns(iface);
    }
    Result<void> set_dns(const net::NetInterface& iface, const std::vector<boost::asio::ip::address>& servers) override {
        KV_TRY_ASSIGN(dns_change_, set_interface_dns(iface, servers));
        return {};
    }
    Result<void> restore_dns(const net::NetInterface&) override {
        if (!dns_change_) return {};
        auto change = std::move(dns_change_);
        return change->restore();
    }
    Result<void> set_metric(const net::NetInterface&, uint32_t) override { return {}; }
    Result<void> add_routes(const net::NetInterface& tun) override { return try_add_tun_route(tun); }
    void remove_routes(const net::NetInterface& tun) override { try_remove_tun_route(tun); }

private:
    TunDevicePtr device_;
    std::unique_ptr<DnsChange> dns_change_;
};

}  // namespace

std::unique_ptr<TunRouting> make_tun_routing(TunRoutingParts parts) {
    return std::make_unique<TunRouteGuard>(std::move(parts.tun_iface), std::move(parts.ready),
                                           std::move(parts.default_interface),
                                           std::make_unique<SystemTunRoutingOps>(std::move(parts.device)));
}

}  // namespace korvane::platform
