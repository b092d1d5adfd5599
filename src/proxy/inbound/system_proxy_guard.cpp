#include "proxy/inbound/system_proxy_guard.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/system_proxy.hpp"
#include "utils/log.hpp"

namespace korvane::proxy {

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound";

std::atomic<SystemProxySetter> g_setter{&platform::set_system_proxy};

// Held across the setter too, so that the changes reach the system in the order of the guards.
std::mutex g_live_mutex;
std::vector<SystemProxyGuard*> g_live;

bool point_at(const std::string& host, uint16_t port) {
    if (auto r = g_setter.load()(true, host, port); !r) {
        KLOG_ERROR(kLog, "Failed to enable system proxy: {}", r.error().one_line());
        return false;
    }
    return true;
}

void turn_off(const std::string& host, uint16_t port) {
    if (auto r = g_setter.load()(false, host, port); !r)
        KLOG_ERROR(kLog, "Failed to disable system proxy: {}", r.error().one_line());
}

}  // namespace

SystemProxySetter replace_system_proxy_setter(SystemProxySetter setter) { return g_setter.exchange(setter); }

SystemProxyGuard::~SystemProxyGuard() { release(); }

void SystemProxyGuard::release() {
    std::lock_guard lock(g_live_mutex);
    auto it = std::find(g_live.begin(), g_live.end(), this);
    if (it == g_live.end()) return;
    bool newest = it + 1 == g_live.end();
    g_live.erase(it);
    if (g_live.empty())
        turn_off(host_, port_);
    else if (newest)
        point_at(g_live.back()->host_, g_live.back()->port_);  // the proxy must not name a closed listener
}

std::unique_ptr<SystemProxyGuard> enable_inbound_system_proxy(bool setting, std::string_view host, uint16_t port) {
    if (!setting) return nullptr;
    std::string target = (host == "::" || host == "0.0.0.0") ? "127.0.0.1" : std::string(host);
    std::lock_guard lock(g_live_mutex);
    if (!point_at(target, port)) return nullptr;
    std::unique_ptr<SystemProxyGuard> guard(new SystemProxyGuard(std::move(target), port));
    g_live.push_back(guard.get());
    return guard;
}

void release_system_proxy_guards() {
    std::lock_guard lock(g_live_mutex);
    if (g_live.empty()) return;
    auto* last = g_live.back();
    g_live.clear();
    turn_off(last->host(), last->port());
}

}  // namespace korvane::proxy
