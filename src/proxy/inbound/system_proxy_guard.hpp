#pragma once
// Keeps the user's system proxy pointed at an inbound while the inbound serves.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace korvane::proxy {

class SystemProxyGuard {
public:
    SystemProxyGuard(std::string host, uint16_t port);
    SystemProxyGuard(const SystemProxyGuard&) = delete;
    SystemProxyGuard& operator=(const SystemProxyGuard&) = delete;
    // Turns the system proxy off unless that was done already.
    ~SystemProxyGuard();

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    // Turns the system proxy off now; "Failed to disable system proxy: {}" on failure. Once only.
    void release();

private:
    std::string host_;
    uint16_t port_;
    std::atomic<bool> released_{false};
};

// With `setting` on, points the system proxy at the inbound (an unspecified listen address
// becomes 127.0.0.1). A failure logs "Failed to enable system proxy: {}" and gives no guard.
std::unique_ptr<SystemProxyGuard> enable_inbound_system_proxy(bool setting, std::string_view host, uint16_t port);

// Releases every live guard: for exits that skip destructors.
void release_system_proxy_guards();

// Where the guards send their changes; the platform's setting unless replaced (tests).
using SystemProxySetter = Result<void> (*)(bool enable, const std::string& host, uint16_t port);
SystemProxySetter replace_system_proxy_setter(SystemProxySetter setter);

}  // namespace korvane::proxy
