#pragma once
// Keeps the user's system proxy pointed at an inbound while the inbound serves.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system_proxy.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

// What an inbound serves, so what the proxy setting may name it for: an HTTP inbound the http
// and https proxy, a SOCKS5 inbound the socks proxy, a mixed inbound all three.
enum class SystemProxyKind { Http, Socks5, Mixed };

// Guards live in the order they turned the proxy on. Each kind of proxy in the setting names
// the newest guard that serves it; a kind that no guard serves is left unused.
class SystemProxyGuard {
public:
    SystemProxyGuard(const SystemProxyGuard&) = delete;
    SystemProxyGuard& operator=(const SystemProxyGuard&) = delete;
    ~SystemProxyGuard();

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    SystemProxyKind kind() const { return kind_; }
    // Lets go of the proxy now, once. The last guard puts the user's own settings back ("Failed
    // to disable system proxy: {}" on failure); the kinds it served go to the guards before it.
    void release();

private:
    SystemProxyGuard(SystemProxyKind kind, std::string host, uint16_t port)
        : kind_(kind), host_(std::move(host)), port_(port) {}
    friend std::unique_ptr<SystemProxyGuard> enable_inbound_system_proxy(bool, SystemProxyKind, std::string_view,
                                                                          uint16_t);

    SystemProxyKind kind_;
    std::string host_;
    uint16_t port_;
};

// With `setting` on, points the system proxy at the inbound (an unspecified listen address
// becomes 127.0.0.1) for the kinds it serves. A failure logs "Failed to enable system proxy: {}"
// and gives no guard.
std::unique_ptr<SystemProxyGuard> enable_inbound_system_proxy(bool setting, SystemProxyKind kind,
                                                              std::string_view host, uint16_t port);

// Between these two, guards that go change nothing; the second then writes once what is left
// (the user's settings when no guard is). A shutdown gives back what one system call changes
// (routes, resolv.conf) before the proxy's commands, which can take seconds in a slow desktop
// session and would leave the rest changed if the process were killed meanwhile.
void hold_system_proxy_release();
void finish_system_proxy_release();

// Releases every live guard at once: for exits that skip destructors.
void release_system_proxy_guards();

// Where the guards send their changes (empty targets: off); the platform's setting unless
// replaced (tests).
using SystemProxySetter = Result<void> (*)(const platform::ProxyTargets& targets);
SystemProxySetter replace_system_proxy_setter(SystemProxySetter setter);

}  // namespace korvane::proxy
