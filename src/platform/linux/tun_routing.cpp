// Linux: split routes through rtnetlink, DNS through resolvectl or /etc/resolv.conf. Linux has no
// interface metric: the /1 routes win over every default route by their prefix length alone, so
// setting the metric does nothing here.
#include "platform/tun_routing.hpp"

#include <net/if.h>

#include <nlohmann/json.hpp>

#include "platform/interface_dns.hpp"
#include "platform/restore_file.hpp"
#include "platform/routes.hpp"
#include "platform/tun_route_guard.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kRoutesEntry = "routes";
constexpr std::string_view kLog = "korvane::premium::routes::linux";

// The split routes go with a device korvane made, but one adopted with `tun_fd` outlives it,
// and unreachable routes outlive any device: the entry names the device, the addresses its
// routes were added from, and whether the IPv6 ones were unreachable.
nlohmann::json routes_entry(const net::NetInterface& tun, const SplitRouteOptions& options) {
    auto v4 = nlohmann::json::array();
    for (const auto& n : tun.ipv4) v4.push_back(n.addr.to_string());
    auto v6 = nlohmann::json::array();
    for (const auto& n : tun.ipv6) v6.push_back(n.addr.to_string());
    return {{"device", tun.name}, {"index", tun.index}, {"ipv4", v4}, {"ipv6", v6},
            {"ipv6_unreachable", !options.carries_ipv6}};
}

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
    Result<void> add_routes(const net::NetInterface& tun) override {
        // Asked at every set-up: the administrator may switch IPv6 on the adapter on or off.
        options_ = SplitRouteOptions{.ipv4_mtu = device_->ipv4_route_mtu(), .carries_ipv6 = device_->carries_ipv6()};
        KV_TRY(record_restore(kRoutesEntry, routes_entry(tun, options_)));
        auto added = try_add_tun_route(tun, options_);
        if (!added) forget_restore(kRoutesEntry);  // the set leaves nothing behind when it fails
        return added;
    }
    void remove_routes(const net::NetInterface& tun) override {
        try_remove_tun_route(tun, options_);
        forget_restore(kRoutesEntry);
    }

private:
    TunDevicePtr device_;
    SplitRouteOptions options_;  // those the routes went in with
    std::unique_ptr<DnsChange> dns_change_;
};

}  // namespace

Result<RestoreEntryReplay> read_routes_entry(const nlohmann::json& entry) {
    const Error bad("its routes entry is not one korvane wrote");
    if (!entry.is_object() || !entry.contains("device") || !entry["device"].is_string() || !entry.contains("index") ||
        !entry["index"].is_number_integer() || entry["index"].get<int64_t>() < 0 ||
        entry["index"].get<int64_t>() > int64_t{UINT32_MAX})
        return bad;
    net::NetInterface tun;
    tun.name = entry["device"].get<std::string>();
    tun.index = entry["index"].get<uint32_t>();
    for (const char* family : {"ipv4", "ipv6"}) {
        if (!entry.contains(family) || !entry[family].is_array()) return bad;
        for (const auto& a : entry[family]) {
            boost::system::error_code ec;
            auto addr = a.is_string() ? ip::make_address(a.get<std::string>(), ec) : ip::address();
            if (!a.is_string() || ec) return bad;
            if (addr.is_v4())
                tun.ipv4.push_back({addr.to_v4(), 32});
            else
                tun.ipv6.push_back({addr.to_v6(), 128});
        }
    }
    if (entry.contains("ipv6_unreachable") && !entry["ipv6_unreachable"].is_boolean()) return bad;
    const bool unreachable = entry.value("ipv6_unreachable", false);
    return RestoreEntryReplay([tun = std::move(tun), unreachable]() mutable -> Result<bool> {
        bool done = false;
        if (unreachable && !tun.ipv6.empty()) {
            // They belong to no device: a previous run's block on IPv6 stays until taken away.
            for (const auto& route : split_route_set(tun, {.carries_ipv6 = false}))
                if (route.unreachable) (void)route_table().delete_route(tun, route);
            KLOG_INFO(kLog, "Removed the unreachable IPv6 routes a previous run left");
            tun.ipv6.clear();
            done = true;
        }
        // A device that is gone took its routes along; another one may have its index now.
        if (::if_nametoindex(tun.name.c_str()) != tun.index) return done;
        try_remove_tun_route(tun);
        KLOG_INFO(kLog, "Removed the split routes a previous run left on {}", tun.name);
        return true;
    });
}

std::unique_ptr<TunRouting> make_tun_routing(TunRoutingParts parts) {
    return std::make_unique<TunRouteGuard>(std::move(parts.tun_iface), std::move(parts.ready),
                                           std::move(parts.default_interface),
                                           std::make_unique<SystemTunRoutingOps>(std::move(parts.device)));
}

}  // namespace korvane::platform
