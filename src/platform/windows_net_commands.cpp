/*
 * Builds the command lines that change an interface's metric and DNS, and reads DNS servers back
 * out of what PowerShell or netsh prints. The builders only return argument vectors; running them
 * is left to the caller, except in read_interface_dns, which uses the runner it is given. That
 * function tries the PowerShell JSON first and falls back to the netsh text when the JSON yields
 * no address.
 */
#include "platform/windows_net_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace korvane::platform::windows {

namespace ip = boost::asio::ip;

namespace {

// The error_code overload does not throw, so text that is no address simply gives nothing; the
// parsers below rely on this to skip stray words.
std::optional<ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

SystemCommand netsh(std::vector<std::string> args) { return {"netsh", std::move(args)}; }

const char* family(bool ipv6) { return ipv6 ? "ipv6" : "ip"; }

}  // namespace

std::string command_name(const net::NetInterface& iface) { return iface.friendly_name.value_or(iface.name); }

// Inside single quotes PowerShell reads '' as one literal quote, so an interface called Bob's LAN
// becomes Bob''s LAN and does not end the string early.
std::string powershell_single_quoted(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

SystemCommand netsh_set_metric(const std::string& name, bool ipv6, uint32_t metric) {
    return netsh({"interface", family(ipv6), "set", "interface", name, fmt::format("metric={}", metric)});
}

SystemCommand netsh_dns_from_dhcp(const std::string& name, bool ipv6) {
    return netsh({"interface", family(ipv6), "set", "dns", name, "dhcp"});
}

SystemCommand netsh_set_static_dns(const std::string& name, const ip::address& server) {
    return netsh({"interface", family(server.is_v6()), "set", "dns", name, "static", server.to_string()});
}

SystemCommand netsh_add_dns(const std::string& name, const ip::address& server, size_t position) {
    return netsh({"interface", family(server.is_v6()), "add", "dns", name, server.to_string(),
                  fmt::format("index={}", position)});
}

SystemCommand powershell_read_dns(const std::string& name) {
    return {"powershell",
            {"-NoProfile", "-Command",
             fmt::format("(Get-DnsClientServerAddress -InterfaceAlias '{}').ServerAddresses | ConvertTo-Json -Compress",
                         powershell_single_quoted(name))}};
}

SystemCommand netsh_show_config(const std::string& name) { return netsh({"interface", "ip", "show", "config", name}); }

std::vector<SystemCommand> set_metric_commands(const net::NetInterface& iface, uint32_t metric) {
    auto name = command_name(iface);
    return {netsh_set_metric(name, false, metric), netsh_set_metric(name, true, metric)};
}

std::vector<SystemCommand> reset_dns_commands(const net::NetInterface& iface) {
    auto name = command_name(iface);
    return {netsh_dns_from_dhcp(name, false), netsh_dns_from_dhcp(name, true)};
}

std::vector<SystemCommand> set_dns_commands(const net::NetInterface& iface, const std::vector<ip::address>& servers) {
    auto name = command_name(iface);
    std::vector<SystemCommand> out;
    for (bool v6 : {false, true}) {
        // Restarts for each family, since netsh keeps a separate list for each.
        size_t position = 0;
        for (const auto& s : servers) {
            if (s.is_v6() != v6) continue;
            ++position;
            // Setting a static server replaces the family's list, so it has to come before the
            // adds.
            out.push_back(position == 1 ? netsh_set_static_dns(name, s) : netsh_add_dns(name, s, position));
        }
        // An IPv4 server alone would leave the interface's IPv6 servers answering first.
        if (v6 && position == 0) out.push_back(netsh_set_static_dns(name, ip::make_address_v6("::1")));
    }
    return out;
}

std::optional<std::vector<ip::address>> parse_powershell_dns(std::string_view raw) {
    std::string text(trim_ascii_space(utf8_lossy(raw)));
    if (text.empty()) return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    // One element that is not a string rejects the whole array, while strings that are not
    // addresses are only skipped. An empty array passes this test and ends as nothing below.
    if (json.is_array() && std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_string(); })) {
        std::vector<ip::address> out;
        for (const auto& e : json)
            if (auto a = parse_address(e.template get_ref<const std::string&>())) out.push_back(*a);
        if (out.empty()) return std::nullopt;
        return out;
    }
    // ConvertTo-Json prints a lone server as a bare string, because the pipeline unrolls the
    // array.
    if (json.is_string())
        if (auto a = parse_address(json.get_ref<const std::string&>())) return std::vector<ip::address>{*a};
    return std::nullopt;
}

std::vector<ip::address> parse_netsh_dns(std::string_view raw) {
    std::string text = utf8_lossy(raw);
    std::vector<ip::address> out;
    bool in_block = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = trim_ascii_space(rest.substr(0, nl));
        // The last line may lack a newline; emptying `rest` then ends the loop.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) {
            in_block = false;
        } else if (ascii_lower(line).find("dns") != std::string::npos) {
            in_block = true;
            // Splits at the first colon only, so the colons of an IPv6 address stay in the value.
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = trim_ascii_space(line.substr(colon + 1));
            // No server on this line, but the block stays open for the lines after it.
            if (value.empty() || value == "None" || value == "(null)") continue;
            while (!value.empty()) {
                size_t end = value.find_first_of(" \t");
                // One line may hold several servers; words that are not addresses are passed over.
                if (auto a = parse_address(value.substr(0, end))) out.push_back(*a);
                value = end == std::string_view::npos ? std::string_view{} : trim_ascii_space(value.substr(end));
            }
        } else if (in_block) {
            if (line.find(':') != std::string_view::npos) {
                in_block = false;
                continue;
            }
            if (auto a = parse_address(line)) out.push_back(*a);
        }
    }
    return out;
}

// A successful netsh run whose output names no server returns an empty list, which callers must
// tell apart from an error.
Result<std::vector<ip::address>> read_interface_dns(const CommandRunner& run, const net::NetInterface& iface) {
    auto name = command_name(iface);
    // PowerShell may be missing or fail; only netsh's failure counts.
    if (auto ps = run_checked(run, powershell_read_dns(name)))
        if (auto found = parse_powershell_dns(*ps)) return std::move(*found);
    KV_TRY_ASSIGN(std::string out, run_checked(run, netsh_show_config(name)));
    return parse_netsh_dns(out);
}

}  // namespace korvane::platform::windows
