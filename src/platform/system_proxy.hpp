#pragma once
// The user's system-wide proxy setting.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/restore_entry.hpp"
#include "utils/error.hpp"

namespace korvane::platform {

struct ProxyEndpoint {
    std::string host;
    uint16_t port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// What the proxy setting names for each kind of proxy a client may look for; a kind without an
// endpoint is left unused (cleared), so that no client is sent to a proxy of the wrong protocol.
struct ProxyTargets {
    std::optional<ProxyEndpoint> http;
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> socks;
    bool empty() const { return !http && !https && !socks; }
    bool operator==(const ProxyTargets&) const = default;
};

// Targets not empty: points the user's proxy setting at them and enables it. Empty: puts back
// what the user had before the first "on" (or just disables the proxy when nothing was saved).
Result<void> set_system_proxy(const ProxyTargets& targets);

// "host:port", an IPv6 host in brackets.
std::string proxy_server_text(std::string_view host, uint16_t port);
std::string proxy_server_text(const ProxyEndpoint& endpoint);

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
    // What points the proxy at the targets and enables it, in writing order.
    virtual ProxySettings enabled(const ProxyTargets& targets) const = 0;
    // What turns the proxy off when nothing was saved.
    virtual ProxySettings disabled() const = 0;
};

// This platform's store.
std::unique_ptr<ProxySettingsStore> make_proxy_settings_store();

// `set_system_proxy` over a store: the settings found before the first "on" are kept until an
// "off" has put them back, and a failed "on" writes back what it found. While they are changed
// the restore file holds them (entry "system_proxy": what was there, what is being written, and
// what a later "on" replaces), so that a start after a crash can put them back with `replay`.
//
// Several runs share the user's one setting. The run whose values it holds is named in the
// owner file (`owner_file`, one per user: the path of that run's restore file); a run that
// starts over another's values takes the user's values from that run's restore file, and a stop
// gives a setting back only while it holds what this run wrote, and nothing once another run
// holds the setting: that run gives the user's values back.
class SystemProxySwitch {
public:
    explicit SystemProxySwitch(std::unique_ptr<ProxySettingsStore> store,
                               std::optional<std::filesystem::path> owner_file = std::nullopt)
        : store_(std::move(store)), owner_file_(std::move(owner_file)) {}
    Result<void> set(const ProxyTargets& targets);
    // A "system_proxy" entry, refused unless it names only the settings the store changes. The
    // replay goes setting by setting, since a run may have died between two of them: one that
    // holds a value korvane wrote gets the user's back, one that holds the user's is back
    // already, and one that holds a third value is the user's own change and stays.
    Result<RestoreEntryReplay> read_entry(const nlohmann::json& entry);
    // read_entry and its replay at once.
    Result<void> replay(const nlohmann::json& entry);

private:
    Result<void> turn_off();
    // The user's values under `now`: where it holds what the owner run wrote, that run's record
    // of the user's. An error when an owner's record can not be read.
    Result<ProxySettings> users_under(const ProxySettings& now);
    // The restore file the owner file names; none without one (or without an owner file).
    std::optional<std::filesystem::path> owner();
    Result<void> set_owner(const std::optional<std::filesystem::path>& restore_file);

    std::mutex mutex_;
    std::unique_ptr<ProxySettingsStore> store_;
    std::optional<std::filesystem::path> owner_file_;
    std::optional<ProxySettings> saved_;
    ProxySettings written_;
};

// The process's switch, over this platform's store and owner file.
SystemProxySwitch& system_proxy_switch();

// Where this platform keeps the name of the run whose values the proxy setting holds (one file
// per user); none when there is no place for it.
std::optional<std::filesystem::path> system_proxy_owner_file();

}  // namespace korvane::platform
