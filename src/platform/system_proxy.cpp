#include "platform/system_proxy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/restore_file.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace {

constexpr std::string_view kLog = "korvane::utils::system_proxy";
constexpr std::string_view kEntry = "system_proxy";

nlohmann::json settings_json(const ProxySettings& settings) {
    auto out = nlohmann::json::array();
    for (const auto& s : settings) out.push_back({{"name", s.name}, {"value", s.value ? nlohmann::json(*s.value) : nullptr}});
    return out;
}

std::optional<ProxySettings> settings_from_json(const nlohmann::json& list) {
    if (!list.is_array()) return std::nullopt;
    ProxySettings out;
    for (const auto& one : list) {
        if (!one.is_object() || !one.contains("name") || !one["name"].is_string()) return std::nullopt;
        const auto& value = one.value("value", nlohmann::json());
        if (!value.is_null() && !value.is_string()) return std::nullopt;
        out.push_back({one["name"].get<std::string>(),
                       value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>())});
    }
    return out;
}

}  // namespace

std::string proxy_server_text(std::string_view host, uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string proxy_server_text(const ProxyEndpoint& endpoint) { return proxy_server_text(endpoint.host, endpoint.port); }

Result<void> SystemProxySwitch::set(const ProxyTargets& targets) {
    std::lock_guard lock(mutex_);
    if (targets.empty()) {
        KLOG_INFO(kLog, "Disabling system proxy");
        KV_TRY(store_->write(saved_ ? *saved_ : store_->disabled()));
        saved_.reset();
        forget_restore(kEntry);
        return {};
    }
    KLOG_INFO(kLog, "Enabling system proxy");
    KV_TRY_ASSIGN(ProxySettings before, store_->read());
    // A later "on" finds our own settings: only the first one saw the user's.
    const ProxySettings& users = saved_ ? *saved_ : before;
    ProxySettings wanted = store_->enabled(targets);
    KV_TRY(record_restore(kEntry, {{"before", settings_json(users)}, {"written", settings_json(wanted)}}));
    if (auto written = store_->write(wanted); !written) {
        // Nothing stays half-written: what was there before goes back.
        if (auto back = store_->write(before); !back)
            return Error(fmt::format("{}; putting the previous settings back failed too: {}",
                                     written.error().one_line(), back.error().one_line()));
        // The entry names what is there again: nothing (the user's own) or the previous "on".
        if (!saved_)
            forget_restore(kEntry);
        else
            (void)record_restore(kEntry, {{"before", settings_json(*saved_)}, {"written", settings_json(before)}});
        return written;
    }
    if (!saved_) saved_ = std::move(before);
    return {};
}

Result<void> SystemProxySwitch::replay(const nlohmann::json& entry) {
    std::lock_guard lock(mutex_);
    auto before = entry.is_object() ? settings_from_json(entry.value("before", nlohmann::json())) : std::nullopt;
    auto written = entry.is_object() ? settings_from_json(entry.value("written", nlohmann::json())) : std::nullopt;
    if (!before || !written) return Error("the system proxy entry is not one korvane wrote");
    KV_TRY_ASSIGN(ProxySettings now, store_->read());
    for (const auto& w : *written) {
        for (const auto& n : now) {
            if (n.name == w.name && n.value != w.value) {
                KLOG_WARN(kLog, "The system proxy settings were changed since korvane set them; they stay");
                return {};
            }
        }
    }
    KV_TRY(store_->write(*before));
    KLOG_INFO(kLog, "Restored the system proxy settings a previous run left changed");
    return {};
}

SystemProxySwitch& system_proxy_switch() {
    static SystemProxySwitch the_switch(make_proxy_settings_store());
    return the_switch;
}

Result<void> set_system_proxy(const ProxyTargets& targets) { return system_proxy_switch().set(targets); }

}  // namespace korvane::platform
