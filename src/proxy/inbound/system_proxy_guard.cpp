#include "proxy/inbound/system_proxy_guard.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/log.hpp"

namespace korvane::proxy {

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound";

std::atomic<SystemProxySetter> g_setter{&platform::set_system_proxy};

// Held across the setter too, so that the changes reach the system in the order of the guards.
std::mutex g_live_mutex;
std::vector<SystemProxyGuard*> g_live;
// While set, guards that go write nothing; the setting is put back once it is let go.
bool g_held = false;
bool g_write_pending = false;

// Fills the kinds `kind` serves that no newer guard took.
void take_kinds(platform::ProxyTargets& t, SystemProxyKind kind, const std::string& host, uint16_t port) {
    platform::ProxyEndpoint at{host, port};
    bool web = kind != SystemProxyKind::Socks5;
    bool socks = kind != SystemProxyKind::Http;
    if (web && !t.http) t.http = at;
    if (web && !t.https) t.https = at;
    if (socks && !t.socks) t.socks = at;
}

// Each kind from the newest guard that serves it; `t` holds what newer ones took.
platform::ProxyTargets targets_of(const std::vector<SystemProxyGuard*>& live, platform::ProxyTargets t = {}) {
    for (auto it = live.rbegin(); it != live.rend(); ++it) take_kinds(t, (*it)->kind(), (*it)->host(), (*it)->port());
    return t;
}

bool point_at(const platform::ProxyTargets& targets) {
    if (auto r = g_setter.load()(targets); !r) {
        KLOG_ERROR(kLog, "Failed to enable system proxy: {}", r.error().one_line());
        return false;
    }
    return true;
}

void turn_off() {
    if (auto r = g_setter.load()({}); !r) KLOG_ERROR(kLog, "Failed to disable system proxy: {}", r.error().one_line());
}

}  // namespace

SystemProxySetter replace_system_proxy_setter(SystemProxySetter setter) { return g_setter.exchange(setter); }

SystemProxyGuard::~SystemProxyGuard() { release(); }

void SystemProxyGuard::release() {
    std::lock_guard lock(g_live_mutex);
    auto it = std::find(g_live.begin(), g_live.end(), this);
    if (it == g_live.end()) return;
    auto before = targets_of(g_live);
    g_live.erase(it);
    if (g_held) {
        g_write_pending = true;
        return;
    }
    if (g_live.empty()) {
        turn_off();
        return;
    }
    // The proxy must not name a closed listener.
    if (auto now = targets_of(g_live); now != before) point_at(now);
}

std::unique_ptr<SystemProxyGuard> enable_inbound_system_proxy(bool setting, SystemProxyKind kind,
                                                              std::string_view host, uint16_t port) {
    if (!setting) return nullptr;
    std::string target = (host == "::" || host == "0.0.0.0") ? "127.0.0.1" : std::string(host);
    std::lock_guard lock(g_live_mutex);
    platform::ProxyTargets newest;
    take_kinds(newest, kind, target, port);
    if (!point_at(targets_of(g_live, std::move(newest)))) return nullptr;
    std::unique_ptr<SystemProxyGuard> guard(new SystemProxyGuard(kind, std::move(target), port));
    g_live.push_back(guard.get());
    return guard;
}

void hold_system_proxy_release() {
    std::lock_guard lock(g_live_mutex);
    g_held = true;
}

void finish_system_proxy_release() {
    std::lock_guard lock(g_live_mutex);
    g_held = false;
    if (!std::exchange(g_write_pending, false)) return;
    if (g_live.empty())
        turn_off();
    else
        point_at(targets_of(g_live));
}

void release_system_proxy_guards() {
    std::lock_guard lock(g_live_mutex);
    if (g_live.empty()) return;
    g_live.clear();
    turn_off();
}

}  // namespace korvane::proxy
