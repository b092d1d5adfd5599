/*
 * Undoes its own earlier changes first, then moves to the current default interface, replaces that
 * interface's DNS when no server is public, brings the adapter up and adds the routes. Two flags
 * record which changes stand. The restore functions act only on what the flags say, so they can
 * run repeatedly, after a setup that stopped half-way, and from the destructor.
 */
#include "platform/tun_route_guard.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace korvane::platform {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kLog = "korvane::premium::tun::tun";

bool in_v4(const ip::address_v4& a, uint32_t net, int prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0.
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (a.to_uint() & mask) == net;
}

std::string bracketed(const std::vector<ip::address>& list) {
    std::vector<std::string> texts;
    for (const auto& a : list) texts.push_back(a.to_string());
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

}  // namespace

bool is_private_resolver(const ip::address& addr) {
    if (addr.is_v4()) {
        auto a = addr.to_v4();
        return in_v4(a, 0x0A000000, 8) || in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16) ||
               in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16) || a.to_uint() == 0;
    }
    auto a = addr.to_v6();
    // Masking off the lowest bit accepts both first bytes of fc00::/7, 0xFC and 0xFD.
    return a.is_unspecified() || a.is_loopback() || (a.to_bytes()[0] & 0xFE) == 0xFC;
}

// Members are initialised in declaration order, so `default_interface` is called for
// default_iface_ before it is moved into read_default_. Reordering the fields would call an
// emptied function.
TunRouteGuard::TunRouteGuard(net::NetInterfacePtr tun_iface, WatchFlag::Sender ready,
                             DefaultInterface default_interface, std::unique_ptr<TunRoutingOps> ops)
    : default_iface_(default_interface()),
      tun_iface_(std::move(tun_iface)),
      ready_(std::move(ready)),
      read_default_(std::move(default_interface)),
      ops_(std::move(ops)) {}

TunRouteGuard::~TunRouteGuard() { restore(); }

boost::asio::awaitable<Result<void>> TunRouteGuard::setup() {
    // The work holds a plain `this`, so the guard must outlive it.
    auto work = [this] { return setup_tun_routing(); };
    auto r = co_await run_blocking(std::move(work));
    co_return r;
}

void TunRouteGuard::restore() {
    restore_routing();
    restore_interface_dns();
}

Result<void> TunRouteGuard::setup_tun_routing() {
    // Kept apart from default_iface_ until the old interface's DNS is restored, because
    // restore_interface_dns works on that member.
    net::NetInterfacePtr fresh = read_default_();
    KLOG_INFO(kLog, "Default interface changed, reconfiguring routes...");
    restore_routing();
    KLOG_INFO(kLog, "Disabled TUN interface: {}", tun_iface_->name);
    if (ready_.has_receivers()) ready_.set(false);
    (void)ops_->disable_device();
    // The old interface's DNS goes back before the new one's is looked at.
    restore_interface_dns();
    default_iface_ = std::move(fresh);
    // By now the old routes and DNS override are undone, the adapter is down and `ready` is false;
    // that state stays until the next setup.
    if (!default_iface_) return Error("Missing default_iface, tun and route not installed/restored.");

    const net::NetInterface& iface = *default_iface_;
    if (auto dns = ops_->read_dns(iface); !dns) {
        KLOG_ERROR(kLog, "Failed to read DNS for {}: {}", net::describe_interface(iface), dns.error().one_line());
    } else if (std::any_of(dns->begin(), dns->end(), [](const auto& a) { return !is_private_resolver(a); })) {
        KLOG_INFO(kLog, "Default iface DNS looks public, no override needed: {}", bracketed(*dns));
    } else if (auto set = ops_->set_dns(iface, {ip::address(kFallbackDns)}); !set) {
        KLOG_ERROR(kLog, "Failed to set DNS for {}: {}", net::describe_interface(iface), set.error().one_line());
    } else {
        // Set only after success, so a restore never follows a failed set_dns.
        dns_overridden_ = true;
        KLOG_INFO(kLog, "Default iface DNS overridden to {} for {}", kFallbackDns.to_string(),
                  net::describe_interface(iface));
    }

    KLOG_INFO(kLog, "Enbaled TUN interface: {}", tun_iface_->name);
    if (auto up = ops_->enable_device(); !up) return std::move(up).error().context("Failed to enable TUN device");
    if (auto metric = ops_->set_metric(*tun_iface_, kTunMetric); !metric)
        KLOG_ERROR(kLog, "Failed to set TUN interface metric: {}", metric.error().one_line());
    if (ready_.has_receivers()) ready_.set(true);
    // A failed add leaves no routes behind, so routes_installed_ stays false and there is nothing
    // to remove.
    if (auto routes = ops_->add_routes(*tun_iface_); !routes)
        return std::move(routes).error().context("failed to try_add_tun_route");
    KLOG_INFO(kLog, "Global routing via TUN enabled (0.0.0.0/1, 128.0.0.0/1).");
    routes_installed_ = true;
    return {};
}

void TunRouteGuard::restore_routing() {
    if (!routes_installed_) return;
    KLOG_INFO(kLog, "Restoring original routing.");
    ops_->remove_routes(*tun_iface_);
    routes_installed_ = false;
}

void TunRouteGuard::restore_interface_dns() {
    if (!dns_overridden_) return;
    if (default_iface_) {
        if (auto r = ops_->restore_dns(*default_iface_); !r)
            KLOG_ERROR(kLog, "Failed to restore DNS for {}: {}", net::describe_interface(*default_iface_),
                       r.error().one_line());
        else
            KLOG_INFO(kLog, "Restored DNS for {}", net::describe_interface(*default_iface_));
    }
    // Cleared even when the restore failed, so it is tried once and not repeated by the
    // destructor.
    dns_overridden_ = false;
}

}  // namespace korvane::platform
