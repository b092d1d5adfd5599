#pragma once
// Keeps the user's system proxy pointed at an inbound while the inbound serves.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace korvane::proxy {

// Guards live in the order they turned the proxy on; the newest one's inbound is the proxy.
class SystemProxyGuard {
public:
    SystemProxyGuard(const SystemProxyGuard&) = delete;
    SystemProxyGuard& operator=(const SystemProxyGuard&) = delete;
    ~SystemProxyGuard();

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    // Lets go of the proxy now, once. The last guard puts the user's own settings back ("Failed
    // to disable system proxy: {}" on failure); the newest one hands the proxy to the one before.
    void release();

private:
    SystemProxyGuard(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
    friend std::unique_ptr<SystemProxyGuard> enable_inbound_system_proxy(bool, std::string_view, uint16_t);

    std::string host_;
    uint16_t port_;
};

// With `setting` on, points the system proxy at the inbound (an unspecified listen address
// becomes 127.0.0.1). A failure logs "Failed to enable system proxy: {}" and gives no guard.
std::unique_ptr<SystemProxyGuard> enable_inbound_system_proxy(bool setting, std::string_view host, uint16_t port);

// Releases every live guard at once: for exits that skip destructors.
void release_system_proxy_guards();

// Where the guards send their changes; the platform's setting unless replaced (tests).
using SystemProxySetter = Result<void> (*)(bool enable, const std::string& host, uint16_t port);
SystemProxySetter replace_system_proxy_setter(SystemProxySetter setter);

}  // namespace korvane::proxy
