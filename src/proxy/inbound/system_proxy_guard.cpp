#include "proxy/inbound/system_proxy_guard.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/system_proxy.hpp"
#include "utils/log.hpp"

namespace korvane::proxy {

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound";

std::atomic<SystemProxySetter> g_setter{&platform::set_system_proxy};

std::mutex g_live_mutex;
std::vector<SystemProxyGuard*> g_live;

}  // namespace

SystemProxySetter replace_system_proxy_setter(SystemProxySetter setter) { return g_setter.exchange(setter); }

SystemProxyGuard::SystemProxyGuard(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {
    std::lock_guard lock(g_live_mutex);
    g_live.push_back(this);
}

SystemProxyGuard::~SystemProxyGuard() {
    {
        std::lock_guard lock(g_live_mutex);
        std::erase(g_live, this);
    }
    release();
}

void SystemProxyGuard::release() {
    if (released_.exchange(true)) return;
    if (auto r = g_setter.load()(false, host_, port_); !r)
        KLOG_ERROR(kLog, "Failed to disable system proxy: {}", r.error().one_line());
}

std::unique_ptr<SystemProxyGuard> enable_inbound_system_proxy(bool setting, std::string_view host, uint16_t port) {
    if (!setting) return nullptr;
    std::string target = (host == "::" || host == "0.0.0.0") ? "127.0.0.1" : std::string(host);
    if (auto r = g_setter.load()(true, target, port); !r) {
        KLOG_ERROR(kLog, "Failed to enable system proxy: {}", r.error().one_line());
        return nullptr;
    }
    return std::make_unique<SystemProxyGuard>(std::move(target), port);
}

void release_system_proxy_guards() {
    std::lock_guard lock(g_live_mutex);
    for (auto* g : g_live) g->release();
}

}  // namespace korvane::proxy
