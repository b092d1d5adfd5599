#pragma once
// The commands that read and change the user's proxy settings, built apart from running them:
// GNOME's through gsettings, Windows' Internet Settings through reg.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_command.hpp"
#include "platform/system_proxy.hpp"

namespace korvane::platform {

// For messages only: the program and its arguments joined by blanks.
std::string command_text(const SystemCommand& command);

// GNOME: settings are named "schema key"; values are GVariant texts as gsettings prints them.
std::vector<std::string> gnome_proxy_setting_names();
// The http, https and socks host and port of each target; a kind without one gets an empty
// host and port 0, which GNOME's clients take as no proxy of that kind.
ProxySettings gnome_proxy_enabled(const ProxyTargets& targets);
ProxySettings gnome_proxy_disabled();
SystemCommand gsettings_get(std::string_view name);
SystemCommand gsettings_set(const ProxySetting& setting);
// A GVariant string literal of `text`.
std::string gvariant_string(std::string_view text);

// Windows: settings are values of the Internet Settings key; ProxyEnable a DWORD in decimal.
inline constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
std::vector<std::string> reg_proxy_setting_names();
// ProxyServer in its per-kind form, "http=h:p;https=h:p;socks=h:p", naming the kinds present.
std::string reg_proxy_server(const ProxyTargets& targets);
ProxySettings reg_proxy_enabled(const ProxyTargets& targets);
ProxySettings reg_proxy_disabled();
SystemCommand reg_query(std::string_view name);
// The data of `name` in what `reg query` printed, a DWORD in decimal; none when it is not there.
std::optional<std::string> parse_reg_query(std::string_view output, std::string_view name);
// "add" with the value's type, or "delete" for an absent one.
SystemCommand reg_write(const ProxySetting& setting);

}  // namespace korvane::platform
