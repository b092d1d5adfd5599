// Linux: GNOME's proxy settings, through the gsettings program. Programs that follow GNOME's
// settings (GLib's proxy resolver, browsers under GNOME) honour them; others keep their own.
#include "platform/system_proxy.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/run_command.hpp"
#include "platform/system_proxy_forms.hpp"
#include "utils/text.hpp"

namespace korvane::platform {

namespace {

// Standard output of a command that ran to a clean end; anything else is an error.
Result<std::string> run_checked(const SystemCommand& command) {
    KV_TRY_ASSIGN(CommandOutput done, run_command(command.program, command.args));
    if (done.succeeded()) return std::string(trim_ascii_space_back(done.out));
    std::string why = done.exit_code ? fmt::format("exit code {}", *done.exit_code) : "ended by a signal";
    if (auto err = trim_ascii_space_back(done.err); !err.empty()) why = fmt::format("{} ({})", why, err);
    return Error(fmt::format("'{}' failed: {}", command_text(command), why));
}

class GnomeProxySettings final : public ProxySettingsStore {
public:
    Result<ProxySettings> read() override {
        ProxySettings now;
        for (auto& name : gnome_proxy_setting_names()) {
            auto value = run_checked(gsettings_get(name));
            if (!value) return std::move(value).error().context("system proxy is not supported on this system");
            now.push_back({name, std::move(value).value()});
        }
        return now;
    }

    Result<void> write(const ProxySettings& settings) override {
        for (const auto& s : settings) {
            KV_TRY(run_checked(gsettings_set(s)));
            // dconf without a session bus takes a write, ends with 0 and keeps nothing: read it back.
            KV_TRY_ASSIGN(std::string now, run_checked(gsettings_get(s.name)));
            if (now != s.value)
                return Error(fmt::format("gsettings did not keep {}: it reads {} after setting {}", s.name, now,
                                         s.value.value_or("")));
        }
        return {};
    }

    ProxySettings enabled(const ProxyTargets& targets) const override { return gnome_proxy_enabled(targets); }
    ProxySettings disabled() const override { return gnome_proxy_disabled(); }
};

}  // namespace

std::unique_ptr<ProxySettingsStore> make_proxy_settings_store() { return std::make_unique<GnomeProxySettings>(); }

std::optional<std::filesystem::path> system_proxy_owner_file() {
    // The settings outlive a reboot, and so must the name of the run whose values they hold.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::filesystem::path(state) / "korvane" / "system-proxy-owner.json";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "state" / "korvane" / "system-proxy-owner.json";
    return std::nullopt;
}

}  // namespace korvane::platform
