/*
 * Switches the user's proxy setting on and off over a store and leaves a trail on disk to undo it.
 * `set` reads the current values, works out which are the user's, records them, names this run as
 * owner and only then writes; empty targets go to `turn_off` instead. Once something was saved,
 * `turn_off` and the replay made by `read_entry` both go setting by setting and put back only what
 * still holds a written value. `saved_` and `written_` carry this run's state between calls under
 * `mutex_`; the restore file and the owner file carry it to other runs.
 */
#include "platform/system_proxy.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/restore_file.hpp"
#include "platform/write_synced_file.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvane::utils::system_proxy";
constexpr std::string_view kEntry = "system_proxy";

// An absent value becomes JSON null, which keeps it apart from an empty string when
// `settings_from_json` reads it back.
nlohmann::json settings_json(const ProxySettings& settings) {
    auto out = nlohmann::json::array();
    for (const auto& s : settings) out.push_back({{"name", s.name}, {"value", s.value ? nlohmann::json(*s.value) : nullptr}});
    return out;
}

// All or nothing: one malformed element refuses the whole list, so no caller works from part of a
// record. A missing "value" reads as null, an absent setting.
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

// Null means the list does not name the setting; a setting that is named but absent comes back
// with an empty `value`. The pointer goes into `settings` and lasts only as long as that vector is
// left unchanged.
const ProxySetting* value_in(const ProxySettings& settings, const std::string& name) {
    auto it = std::find_if(settings.begin(), settings.end(), [&](const ProxySetting& s) { return s.name == name; });
    return it == settings.end() ? nullptr : &*it;
}

}  // namespace

std::string proxy_server_text(std::string_view host, uint16_t port) {
    // A colon can only come from an IPv6 address here, so the host must be passed without brackets
    // or a port: "::1" and 1080 give "[::1]:1080".
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string proxy_server_text(const ProxyEndpoint& endpoint) { return proxy_server_text(endpoint.host, endpoint.port); }

std::optional<fs::path> SystemProxySwitch::owner() {
    if (!owner_file_) return std::nullopt;
    // A file korvane could not have written names nobody.
    auto found = RestoreFile(*owner_file_).read();
    if (!found || !*found) return std::nullopt;
    const auto& named = (**found).value("restore_file", nlohmann::json());
    if (!named.is_string()) return std::nullopt;
    return fs::path(named.get<std::string>());
}

// None removes the owner file, and one that is already gone counts as success.
Result<void> SystemProxySwitch::set_owner(const std::optional<fs::path>& restore_file) {
    if (!owner_file_) return {};
    if (!restore_file) {
        if (::unlink(owner_file_->c_str()) != 0 && errno != ENOENT) return Error::from_os(errno);
        return {};
    }
    // The error is not looked at: without the directory, writing the temporary file below fails
    // and reports it.
    std::error_code ec;
    fs::create_directories(owner_file_->parent_path(), ec);
    nlohmann::json named{{"restore_file", restore_file->string()}};
    // Written beside the old name first, so that a failure up to the rename leaves the previous
    // owner named.
    KV_TRY_ASSIGN(fs::path tmp, write_synced_temp(*owner_file_, named.dump() + "\n", FileAccess::OwnerOnly));
    if (auto r = rename_synced(tmp, *owner_file_); !r) {
        ::unlink(tmp.c_str());
        return r;
    }
    return {};
}

namespace {

// Without a restore file of its own this run matches no path, so every named owner counts as
// another run.
bool is_this_runs(const fs::path& restore) {
    const RestoreFile* ours = restore_file();
    return ours && ours->path() == restore;
}

}  // namespace

Result<ProxySettings> SystemProxySwitch::users_under(const ProxySettings& now) {
    auto theirs = owner();
    // A run of this configuration that ended without giving them back was replayed before.
    if (!theirs || is_this_runs(*theirs)) return now;
    auto refuse = [&](const std::string& why) {
        return Error(fmt::format("the system proxy may hold the settings of another korvane run, whose restore file "
                                 "{} {}; set_system_proxy is left off so that the user's settings are not lost",
                                 theirs->string(), why));
    };
    // From here a doubtful record is refused, not skipped: taking `now` as the user's would save
    // the other run's proxy as the value to give back.
    auto found = RestoreFile(*theirs).read();
    if (!found) return refuse("can not be read: " + found.error().one_line());
    // That run has given everything back.
    if (!*found || !(**found).contains(std::string(kEntry))) return now;
    const auto& entry = (**found)[std::string(kEntry)];
    auto before = entry.is_object() ? settings_from_json(entry.value("before", nlohmann::json())) : std::nullopt;
    auto written = entry.is_object() ? settings_from_json(entry.value("written", nlohmann::json())) : std::nullopt;
    if (!before || !written) return refuse("holds a system proxy entry korvane would not have written");
    ProxySettings users = now;
    bool taken = false;
    for (auto& setting : users) {
        const ProxySetting* wrote = value_in(*written, setting.name);
        const ProxySetting* had = value_in(*before, setting.name);
        // Only a setting that still holds what the other run wrote is swapped. With 'none' before
        // and 'manual' written, a mode of 'manual' becomes 'none', while 'auto' is a change made
        // since and stays as the user's.
        if (!wrote || !had || wrote->value != setting.value) continue;
        setting.value = had->value;
        taken = true;
    }
    if (taken)
        KLOG_INFO(kLog, "The system proxy holds the settings of the korvane run of {}; the user's own are taken from it",
                  theirs->string());
    return users;
}

// Runs with `mutex_` already held by `set`; the mutex is not recursive, so it must not be locked
// again here.
Result<void> SystemProxySwitch::turn_off() {
    KLOG_INFO(kLog, "Disabling system proxy");
    if (!saved_) {
        KV_TRY(store_->write(store_->disabled()));
        forget_restore(kEntry);
        return {};
    }
    // Called only when the values are back or another run has them. An earlier failure returns
    // with `saved_` and the restore entry intact, so the next "off" can try again.
    auto done = [&] {
        saved_.reset();
        written_.clear();
        forget_restore(kEntry);
    };
    auto theirs = owner();
    if (theirs && !is_this_runs(*theirs)) {
        // A record that can not be read counts as still held, and the settings are left alone.
        // Only a readable one without the entry lets the walk below go on.
        auto found = RestoreFile(*theirs).read();
        // Another run wrote the setting after this one and took the user's values along: it gives
        // them back. A name left of a run whose file is gone names nobody.
        if (!found || (*found && (**found).contains(std::string(kEntry)))) {
            KLOG_INFO(kLog, "The system proxy setting is the korvane run of {}'s now; it gives the user's back",
                      theirs->string());
            done();
            return {};
        }
    }
    // Setting by setting: one that holds another value than ours is the user's change, or
    // another run's, and stays.
    KV_TRY_ASSIGN(ProxySettings now, store_->read());
    ProxySettings back;
    for (const auto& users : *saved_) {
        const ProxySetting* current = value_in(now, users.name);
        // Nothing to do where the store no longer lists the setting or the user's value is there
        // already.
        if (!current || current->value == users.value) continue;
        if (const ProxySetting* ours = value_in(written_, users.name); ours && ours->value == current->value)
            back.push_back(users);
        else
            KLOG_WARN(kLog, "The system proxy setting {} was changed since korvane set it; it stays", users.name);
    }
    KV_TRY(store_->write(back));
    // The name goes after the write, while the values may still be this run's. A failure is
    // ignored: a name left behind leads `users_under` to a restore file without the entry, which
    // it takes as nothing held.
    if (theirs) (void)set_owner(std::nullopt);
    done();
    return {};
}

// One lock spans the whole switch, so reading, recording and writing can not mix with another call
// or a replay. The members change only at the end, after every write has succeeded.
Result<void> SystemProxySwitch::set(const ProxyTargets& targets) {
    std::lock_guard lock(mutex_);
    if (targets.empty()) return turn_off();
    KLOG_INFO(kLog, "Enabling system proxy");
    KV_TRY_ASSIGN(ProxySettings before, store_->read());
    // A later "on" finds our own settings: only the first one saw the user's, or another run's
    // record of them. Until it has written every setting, some still hold what the one before wrote.
    ProxySettings users;
    if (saved_) {
        users = *saved_;
    } else {
        KV_TRY_ASSIGN(users, users_under(before));
    }
    ProxySettings wanted = store_->enabled(targets);
    nlohmann::json entry{{"before", settings_json(users)}, {"written", settings_json(wanted)}};
    // With port 1080 set first and 2080 now, a crash halfway leaves some settings at 1080. This
    // list lets the replay know those as korvane's too.
    if (saved_) entry["replaced"] = settings_json(before);
    // Must come before the first write: when the record can not be made, the call ends with the
    // setting untouched.
    KV_TRY(record_restore(kEntry, std::move(entry)));
    // Named before the first write: a run that starts later must find whose values they are.
    auto previous_owner = owner();
    if (const RestoreFile* ours = restore_file()) {
        if (auto named = set_owner(ours->path()); !named)
            KLOG_WARN(kLog, "Failed to write {}: {}; another run started later may take these settings for the user's",
                      owner_file_->string(), named.error().one_line());
    }
    // `before` goes back, not `users`: after an earlier "on" that is the previous proxy, which
    // stays in force. If this fails too, the entry and the owner name remain, so that a replay can
    // still find the user's values.
    if (auto written = store_->write(wanted); !written) {
        // Nothing stays half-written: what was there before goes back.
        if (auto back = store_->write(before); !back)
            return Error(fmt::format("{}; putting the previous settings back failed too: {}",
                                     written.error().one_line(), back.error().one_line()));
        (void)set_owner(previous_owner);
        // The entry names what is there again: nothing (the user's own) or the previous "on".
        if (!saved_)
            forget_restore(kEntry);
        else
            (void)record_restore(kEntry, {{"before", settings_json(*saved_)}, {"written", settings_json(before)}});
        return written;
    }
    // Only the first "on" fills this; later ones keep it, or korvane's own values would be saved
    // as the user's.
    if (!saved_) saved_ = std::move(users);
    written_ = std::move(wanted);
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
    // `read` returns every setting the switch changes, so its names serve as the list of permitted
    // ones. The lock ends with the block, since the replay takes it again for itself.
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
    // The replay keeps `this`, so the switch must outlive it. It reads the store afresh, as values
    // may have changed since the entry was checked. It gives true when it wrote something and
    // false when there was nothing to put back.
    return RestoreEntryReplay([this, before = std::move(*before), written = std::move(*written),
                               replaced = std::move(*replaced)]() -> Result<bool> {
        std::lock_guard lock(mutex_);
        KV_TRY_ASSIGN(ProxySettings now, store_->read());
        // Another run's name is left in place; only one that points to this run's restore file is
        // cleared.
        if (auto named = owner(); named && is_this_runs(*named)) (void)set_owner(std::nullopt);
        ProxySettings back;
        for (const auto& users : before) {
            const ProxySetting* current = value_in(now, users.name);
            if (!current || current->value == users.value) continue;
            auto ours = [&](const ProxySettings& settings) {
                const ProxySetting* s = value_in(settings, users.name);
                return s && s->value == current->value;
            };
            // With before 'none' and written 'manual', a current 'manual' gets 'none' back, while
            // 'auto' matches neither list and stays.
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
    // Built on the first call, which the language makes safe when several threads arrive at once.
    static SystemProxySwitch the_switch(make_proxy_settings_store(), system_proxy_owner_file());
    return the_switch;
}

Result<void> set_system_proxy(const ProxyTargets& targets) { return system_proxy_switch().set(targets); }

}  // namespace korvane::platform
