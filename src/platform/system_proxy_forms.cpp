/*
 * Builds commands as data and turns values into and out of the texts the two tools use; nothing
 * here runs a command. The GNOME half names a setting by schema and key in one string, which is
 * split only when a command is built. The registry half reads a value into the same form
 * `reg_write` takes, so what was read can later be written back.
 */
#include "platform/system_proxy_forms.hpp"

#include <charconv>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace korvane::platform {

namespace {

constexpr std::string_view kGnome = "org.gnome.system.proxy";
const std::string kMode = std::string(kGnome) + " mode";
const std::string kIgnoreHosts = std::string(kGnome) + " ignore-hosts";
const std::string kHttpHost = std::string(kGnome) + ".http host";
const std::string kHttpPort = std::string(kGnome) + ".http port";
const std::string kHttpsHost = std::string(kGnome) + ".https host";
const std::string kHttpsPort = std::string(kGnome) + ".https port";
const std::string kSocksHost = std::string(kGnome) + ".socks host";
const std::string kSocksPort = std::string(kGnome) + ".socks port";

// Splits at the first blank, so the name must hold one: "org.gnome.system.proxy.http host" becomes
// the schema "org.gnome.system.proxy.http" and the key "host", two separate arguments.
SystemCommand gsettings(std::string_view verb, std::string_view name) {
    auto blank = name.find(' ');
    return {"gsettings", {std::string(verb), std::string(name.substr(0, blank)), std::string(name.substr(blank + 1))}};
}

}  // namespace

std::string command_text(const SystemCommand& command) {
    return fmt::format("{} {}", command.program, fmt::join(command.args, " "));
}

std::vector<std::string> gnome_proxy_setting_names() {
    // The mode first: putting it back switches the user's own proxy on or off before the rest.
    return {kMode, kHttpHost, kHttpPort, kHttpsHost, kHttpsPort, kSocksHost, kSocksPort, kIgnoreHosts};
}

ProxySettings gnome_proxy_enabled(const ProxyTargets& targets) {
    ProxySettings out;
    auto slot = [&](const std::string& host, const std::string& port, const std::optional<ProxyEndpoint>& target) {
        out.push_back({host, gvariant_string(target ? target->host : "")});
        out.push_back({port, std::to_string(target ? target->port : 0)});
    };
    slot(kHttpHost, kHttpPort, targets.http);
    slot(kHttpsHost, kHttpsPort, targets.https);
    slot(kSocksHost, kSocksPort, targets.socks);
    // Windows' "<local>" spares intranet names and loopback; GNOME's counterpart is its loopback list.
    out.push_back({kIgnoreHosts, "['localhost', '127.0.0.0/8', '::1']"});
    // Last, so that the manual proxy is switched on only after its endpoints are in place.
    out.push_back({kMode, "'manual'"});
    return out;
}

ProxySettings gnome_proxy_disabled() { return {{kMode, "'none'"}}; }

SystemCommand gsettings_get(std::string_view name) { return gsettings("get", name); }

SystemCommand gsettings_set(const ProxySetting& setting) {
    auto c = gsettings("set", setting.name);
    // The value is one argument whatever blanks it holds, as in the ignore-hosts list, because no
    // shell splits it.
    c.args.push_back(setting.value.value_or(""));
    return c;
}

// Quotes and backslashes get a backslash in front, or they would end the literal or start an
// escape: a'b becomes 'a\'b'.
std::string gvariant_string(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::vector<std::string> reg_proxy_setting_names() { return {"ProxyEnable", "ProxyServer", "ProxyOverride"}; }

std::string reg_proxy_server(const ProxyTargets& targets) {
    std::vector<std::string> parts;
    if (targets.http) parts.push_back("http=" + proxy_server_text(*targets.http));
    if (targets.https) parts.push_back("https=" + proxy_server_text(*targets.https));
    if (targets.socks) parts.push_back("socks=" + proxy_server_text(*targets.socks));
    return fmt::format("{}", fmt::join(parts, ";"));
}

ProxySettings reg_proxy_enabled(const ProxyTargets& targets) {
    return {{"ProxyEnable", "1"}, {"ProxyServer", reg_proxy_server(targets)}, {"ProxyOverride", "<local>"}};
}

ProxySettings reg_proxy_disabled() { return {{"ProxyEnable", "0"}}; }

SystemCommand reg_query(std::string_view name) {
    return {"reg", {"query", std::string(kInternetSettingsKey), "/v", std::string(name)}};
}

std::optional<std::string> parse_reg_query(std::string_view output, std::string_view name) {
    // Each value is a line "    {name}    {type}    {data}"; the data may hold blanks of its own.
    constexpr std::string_view kGap = "    ";
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // A last line without a newline uses up the rest, which ends the loop.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto rest = trim_ascii_space_front(line);
        // The gap must follow the name at once, so a longer name that merely begins with this one
        // is passed over.
        if (!rest.starts_with(name) || !rest.substr(name.size()).starts_with(kGap)) continue;
        rest = rest.substr(name.size() + kGap.size());
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        // Only the first gap after the type separates; later blanks belong to the data. A line
        // that ends after its type gives an empty string, not none, so the value still counts as
        // present.
        auto type_end = rest.find(kGap);
        std::string_view type = rest.substr(0, type_end);
        std::string_view data = type_end == std::string_view::npos ? "" : rest.substr(type_end + kGap.size());
        if (type != "REG_DWORD") return std::string(data);
        unsigned long v = 0;
        if (!data.starts_with("0x")) return std::nullopt;
        // `from_chars` takes no "0x" in base 16, hence the step over it. All the digits must be
        // used up: "0x1" gives "1", while "0x" or "0x1z" gives none.
        auto [ptr, ec] = std::from_chars(data.data() + 2, data.data() + data.size(), v, 16);
        if (ec != std::errc() || ptr != data.data() + data.size()) return std::nullopt;
        return std::to_string(v);
    }
    return std::nullopt;
}

SystemCommand reg_write(const ProxySetting& setting) {
    std::string key(kInternetSettingsKey);
    // Deleting keeps an absent value absent when it is put back, where "add" would leave an empty
    // one. "/f" answers the tool's confirmation prompt, which nobody could do with standard input
    // on the null device.
    if (!setting.value) return {"reg", {"delete", key, "/v", setting.name, "/f"}};
    std::string type = setting.name == "ProxyEnable" ? "REG_DWORD" : "REG_SZ";
    return {"reg", {"add", key, "/v", setting.name, "/t", type, "/d", *setting.value, "/f"}};
}

}  // namespace korvane::platform
