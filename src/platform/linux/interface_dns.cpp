// Linux: where systemd-resolved serves this process's names, the link's servers through
// resolvectl; otherwise /etc/resolv.conf, the one server list of the whole system. What a change
// replaced is in the restore file ("resolv_conf" or "resolvectl") until it is given back.
#include "platform/interface_dns.hpp"

#include <net/if.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/linux/resolv_conf.hpp"
#include "platform/linux/resolvectl.hpp"
#include "platform/net.hpp"
#include "platform/restore_file.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace {

namespace fs = std::filesystem;

// Shared by reading, changing and replaying, so that all of them mean the same file.
fs::path g_resolv_conf = "/etc/resolv.conf";
// Recording, forgetting and replaying go by these names. Changing one would strand an entry that
// an earlier run left in the restore file.
constexpr std::string_view kResolvConfEntry = "resolv_conf";
constexpr std::string_view kResolvectlEntry = "resolvectl";
constexpr std::string_view kLog = "korvane::platform::dns";

class ResolvConfChange final : public DnsChange {
public:
    explicit ResolvConfChange(resolv_conf::Change change) : change_(std::move(change)) {}
    Result<void> restore() override {
        // The entry is forgotten only after the restore succeeded; an error returns before that
        // and leaves it for a later run. The bool that the replay below looks at is ignored here.
        KV_TRY(resolv_conf::restore(change_));
        forget_restore(kResolvConfEntry);
        return {};
    }

private:
    resolv_conf::Change change_;
};

class LinkDnsChange final : public DnsChange {
public:
    explicit LinkDnsChange(resolvectl::Change change) : change_(std::move(change)) {}
    Result<void> restore() override {
        // The same order as for the file: an error here keeps the entry.
        KV_TRY(resolvectl::restore(system_command_runner(), change_));
        forget_restore(kResolvectlEntry);
        return {};
    }

private:
    resolvectl::Change change_;
};

// The text form kept in the restore file, which read_dns_entry parses back. An empty list stays an
// empty list.
std::vector<std::string> address_texts(const std::vector<boost::asio::ip::address>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.to_string());
    return out;
}

}  // namespace

Result<std::vector<boost::asio::ip::address>> read_interface_dns(const net::NetInterface& iface) {
    // Only this branch looks at the interface. Without resolvectl the answer is the same for every
    // interface.
    if (resolvectl::manages_dns()) return resolvectl::read_servers(system_command_runner(), iface.name);
    KV_TRY_ASSIGN(std::string text, resolv_conf::read_all(g_resolv_conf));
    return parse_resolv_conf(text);
}

Result<std::unique_ptr<DnsChange>> set_interface_dns(const net::NetInterface& iface,
                                                     const std::vector<boost::asio::ip::address>& servers) {
    if (resolvectl::manages_dns()) {
        auto change = resolvectl::override_servers(
            system_command_runner(), iface.name, servers, [](const resolvectl::Change& c) {
                // The recorded servers are the ones to go back to, not the ones being set.
                return record_restore(kResolvectlEntry, {{"link", c.link}, {"servers", address_texts(c.before)}});
            });
        if (!change) {
            // The entry may have been recorded before the change failed. Left in place, it would
            // have a later run undo a change that never took hold.
            forget_restore(kResolvectlEntry);
            return std::move(change).error();
        }
        return std::unique_ptr<DnsChange>(std::make_unique<LinkDnsChange>(std::move(change).value()));
    }
    auto change = resolv_conf::override_servers(g_resolv_conf, servers, [](const resolv_conf::Change& c) {
        // The contents go in as hex because a JSON string must be valid UTF-8, while the file has
        // to come back byte for byte: "hi" is kept as 6869.
        return record_restore(kResolvConfEntry, {{"path", c.path.string()},
                                                 {"before", bytes_to_hex(c.before)},
                                                 {"written", bytes_to_hex(c.written)}});
    });
    if (!change) {
        forget_restore(kResolvConfEntry);
        return std::move(change).error();
    }
    return std::unique_ptr<DnsChange>(std::make_unique<ResolvConfChange>(std::move(change).value()));
}

fs::path replace_resolv_conf_path(fs::path path) { return std::exchange(g_resolv_conf, std::move(path)); }

// Only checks the entry; nothing is changed until the returned function is called. That function
// answers false when it ended without an error but restored nothing. A key other than
// "resolv_conf" is read as a resolvectl entry.
Result<RestoreEntryReplay> read_dns_entry(std::string_view key, const nlohmann::json& entry) {
    auto text = [&](const char* name) -> std::optional<std::string> {
        // The order matters: looking up an absent key in a const JSON object is undefined, so its
        // presence is tested first.
        if (!entry.is_object() || !entry.contains(name) || !entry[name].is_string()) return std::nullopt;
        return entry[name].get<std::string>();
    };
    if (key == kResolvConfEntry) {
        auto path = text("path");
        // "-" is no hex digit, so a missing field is refused like a damaged one. An empty default
        // could pass for a file that was empty.
        auto before = bytes_from_hex(text("before").value_or("-"));
        auto written = bytes_from_hex(text("written").value_or("-"));
        if (!path || !before || !written) return Error("its resolv.conf entry is not one korvane wrote");
        // A change writes the file the resolver configuration resolves to, and nothing else: an
        // entry naming any other file would have the replay overwrite it.
        std::error_code ec;
        fs::path resolved = fs::canonical(g_resolv_conf, ec);
        if (ec)
            return Error::from_code(ec).context(
                fmt::format("its resolv.conf entry names {}, and {} cannot be resolved", *path, g_resolv_conf.string()));
        // Both sides are paths with their links resolved. If the configuration has been linked to
        // another file since the change, the entry no longer matches and is refused.
        if (*path != resolved.string())
            return Error(fmt::format("its resolv.conf entry names {}, which is not the resolver configuration {}",
                                     *path, resolved.string()));
        resolv_conf::Change change{std::move(resolved), std::move(*before), std::move(*written)};
        return RestoreEntryReplay([change = std::move(change)]() -> Result<bool> {
            KV_TRY_ASSIGN(bool restored, resolv_conf::restore(change));
            if (restored) KLOG_INFO(kLog, "Restored {} as it was before a previous run changed it", change.path.string());
            return restored;
        });
    }
    auto link = text("link");
    resolvectl::Change change{link.value_or(""), {}};
    // `link` is set only when the entry is an object, so testing it first guards the lookups that
    // follow.
    bool good = link && entry.contains("servers") && entry["servers"].is_array();
    // An entry already found bad loops over an empty array. An empty server list in a good one is
    // accepted: the link then had no servers of its own.
    for (const auto& s : good ? entry["servers"] : nlohmann::json::array()) {
        boost::system::error_code ec;
        // One unreadable address refuses the whole entry, so a shortened list is never restored.
        // The placeholder pushed for it is dropped with the rest below.
        auto a = s.is_string() ? boost::asio::ip::make_address(s.get<std::string>(), ec) : boost::asio::ip::address();
        if (!s.is_string() || ec) good = false;
        change.before.push_back(a);
    }
    if (!good) return Error("its resolvectl entry is not one korvane wrote");
    // The link goes to resolvectl as an argument, never as an option.
    if (change.link.empty() || change.link.starts_with('-'))
        return Error(fmt::format("its resolvectl entry names {}, which is no interface name", change.link));
    return RestoreEntryReplay([change = std::move(change)]() -> Result<bool> {
        // A link that is gone took its servers along.
        if (::if_nametoindex(change.link.c_str()) == 0) return false;
        KV_TRY(resolvectl::restore(system_command_runner(), change));
        KLOG_INFO(kLog, "Restored the DNS servers of {} as they were before a previous run changed them", change.link);
        return true;
    });
}

}  // namespace korvane::platform
