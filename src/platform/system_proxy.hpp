#pragma once
// The user's system-wide proxy setting.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace korvane::platform {

// On: points the user's proxy setting at host:port and enables it. Off: puts back what the user
// had before the first "on" (or just disables the proxy when nothing was saved).
Result<void> set_system_proxy(bool enable, const std::string& host, uint16_t port);

// "host:port", an IPv6 host in brackets.
std::string proxy_server_text(std::string_view host, uint16_t port);

// One setting by the name the platform's store knows it, its value as the store's tool prints
// and takes it; none when the setting is absent.
struct ProxySetting {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const ProxySetting&) const = default;
};
using ProxySettings = std::vector<ProxySetting>;

// Where the user's proxy settings are kept: GNOME's through gsettings on Linux.
class ProxySettingsStore {
public:
    virtual ~ProxySettingsStore() = default;
    // Every setting the switch changes, as it is now, in the order that puts them back.
    virtual Result<ProxySettings> read() = 0;
    // Writes the settings in order; fails at the first one that did not take.
    virtual Result<void> write(const ProxySettings& settings) = 0;
    // What points the proxy at host:port and enables it, in writing order.
    virtual ProxySettings enabled(const std::string& host, uint16_t port) const = 0;
    // What turns the proxy off when nothing was saved.
    virtual ProxySettings disabled() const = 0;
};

// This platform's store.
std::unique_ptr<ProxySettingsStore> make_proxy_settings_store();

// `set_system_proxy` over a store: the settings found before the first "on" are kept until an
// "off" has put them back, and a failed "on" writes back what it found.
class SystemProxySwitch {
public:
    explicit SystemProxySwitch(std::unique_ptr<ProxySettingsStore> store) : store_(std::move(store)) {}
    Result<void> set(bool enable, const std::string& host, uint16_t port);

private:
    std::mutex mutex_;
    std::unique_ptr<ProxySettingsStore> store_;
    std::optional<ProxySettings> saved_;
};

}  // namespace korvane::platform
