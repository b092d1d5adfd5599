#include "platform/system_proxy.hpp"

#include <algorithm>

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
    // A later "on" finds our own settings: only the first one saw the user's. Until it has
    // written every setting, some still hold what the one before wrote.
    const ProxySettings& users = saved_ ? *saved_ : before;
    ProxySettings wanted = store_->enabled(targets);
    nlohmann::json entry{{"before", settings_json(users)}, {"written", settings_json(wanted)}};
    if (saved_) entry["replaced"] = settings_json(before);
    KV_TRY(record_restore(kEntry, std::move(entry)));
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

Result<RestoreEntryReplay> SystemProxySwitch::read_entry(const nlohmann::json& entry) {
    auto list = [&](const char* key) {
        return entry.is_object() ? settings_from_json(entry.value(key, nlohmann::json())) : std::nullopt;
    };
    auto before = list("before");
    auto written = list("written");
    // Only a later "on" replaces settings of korvane's own.
    auto replaced = entry.is_object() && entry.contains("replaced") ? list("replaced") : ProxySettings{};
    if (!before || !written || !replaced) return Error("the system proxy entry is not one korvane wrote");
    ProxySettings names;
    {
        std::lock_guard lock(mutex_);
        KV_TRY_ASSIGN(names, store_->read());
    }
    auto known = [&](const ProxySettings& settings) {
        return std::all_of(settings.begin(), settings.end(), [&](const ProxySetting& s) {
            return std::any_of(names.begin(), names.end(), [&](const ProxySetting& n) { return n.name == s.name; });
        });
    };
    // The replay writes what the entry names: only the settings of the proxy.
    if (!known(*before) || !known(*written) || !known(*replaced))
        return Error("the system proxy entry names settings korvane does not change");
    return RestoreEntryReplay([this, before = std::move(*before), written = std::move(*written),
                               replaced = std::move(*replaced)]() -> Result<bool> {
        std::lock_guard lock(mutex_);
        KV_TRY_ASSIGN(ProxySettings now, store_->read());
        auto value_in = [](const ProxySettings& settings, const std::string& name) -> const ProxySetting* {
            auto it = std::find_if(settings.begin(), settings.end(), [&](const ProxySetting& s) { return s.name == name; });
            return it == settings.end() ? nullptr : &*it;
        };
        ProxySettings back;
        for (const auto& users : before) {
            const ProxySetting* current = value_in(now, users.name);
            if (!current || current->value == users.value) continue;
            auto ours = [&](const ProxySettings& settings) {
                const ProxySetting* s = value_in(settings, users.name);
                return s && s->value == current->value;
            };
            if (ours(written) || ours(replaced))
                back.push_back(users);
            else
                KLOG_WARN(kLog, "The system proxy setting {} was changed since korvane set it; it stays", users.name);
        }
        if (back.empty()) return false;
        KV_TRY(store_->write(back));
        KLOG_INFO(kLog, "Restored the system proxy settings a previous run left changed");
        return true;
    });
}

Result<void> SystemProxySwitch::replay(const nlohmann::json& entry) {
    KV_TRY_ASSIGN(RestoreEntryReplay replay, read_entry(entry));
    KV_TRY(replay());
    return {};
}

SystemProxySwitch& system_proxy_switch() {
    static SystemProxySwitch the_switch(make_proxy_settings_store());
    return the_switch;
}

Result<void> set_system_proxy(const ProxyTargets& targets) { return system_proxy_switch().set(targets); }

}  // namespace korvane::platform
