/*
 * Turns the configured outbounds into live objects kept by tag. build first asks
 * outbound_build_order for a sequence that puts a group after the groups it refers to, as far as
 * cycles allow. It then has the matching kind's factory make each entry and inserts it at once, so
 * that later factories can look it up. The default entry comes last, as a second name for one of
 * these objects. init_outbounds does this on the global registry and has to run before
 * get_outbound can find a configured entry.
 */
#include "proxy/outbound/registry.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "proxy/observe/observer.hpp"

namespace korvane::proxy {

OutboundSettings outbound_settings(std::string tag, const config::OutboundConfig& cfg,
                                   std::chrono::seconds default_timeout) {
    using D = std::chrono::steady_clock::duration;
    // The whole seconds the clock's duration can hold, 9223372036 for a 64-bit nanosecond clock.
    // The comparison below comes before the conversion, which would overflow for larger values.
    constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
    uint64_t secs = cfg.connect_timeout.value_or(static_cast<uint64_t>(default_timeout.count()));
    D timeout = secs >= kMaxSecs ? D::max() : D(std::chrono::seconds(static_cast<int64_t>(secs)));
    return OutboundSettings{std::move(tag), cfg.dns, cfg.bind_interface, timeout};
}

Result<TargetAddr> outbound_server(std::string_view kind, std::string_view tag, const config::OutboundConfig& cfg) {
    if (!cfg.address) return Error(fmt::format("{} outbound '{}' requires address", kind, tag));
    if (!cfg.port) return Error(fmt::format("{} outbound '{}' requires port", kind, tag));
    return TargetAddr::parse(join_host_port(*cfg.address, *cfg.port));
}

namespace {

// Rank 0 also takes in types that match no kind; they are ordered like plain outbounds and build
// rejects them.
int kind_rank(std::string_view type) {
    std::string t = ascii_lower(type);
    if (t == "urltest") return 1;
    if (t == "selector") return 2;
    return 0;
}

}  // namespace

Result<OutboundPtr> OutboundRegistry::get(std::string_view tag) const {
    if (auto found = table_.find(tag)) return found;
    return Error(fmt::format("can not find outbound: {}", tag));
}

void OutboundRegistry::insert(std::string tag, OutboundPtr outbound) { table_.insert(std::move(tag), std::move(outbound)); }

std::vector<std::pair<std::string, OutboundPtr>> OutboundRegistry::entries() const { return table_.entries(); }

OutboundRegistry& OutboundRegistry::global() {
    static OutboundRegistry registry;
    return registry;
}

std::vector<std::string> outbound_build_order(const config::Outbounds& outbounds) {
    const auto& servers = outbounds.servers;
    std::vector<std::string> order;
    std::vector<const std::string*> groups;
    for (const auto& [tag, cfg] : servers) {
        if (kind_rank(cfg.type) == 0)
            order.push_back(tag);
        else
            groups.push_back(&tag);
    }
    // Stable, so groups of equal rank keep the order in which the map gave them.
    std::stable_sort(groups.begin(), groups.end(), [&](const std::string* a, const std::string* b) {
        return kind_rank(servers.at(*a).type) < kind_rank(servers.at(*b).type);
    });
    // Members first, depth first. A cycle is cut where it closes; the group there then fails
    // its member lookup, the same way on every run.
    std::set<std::string_view> seen;
    // If selector a lists selector b, and b lists url-test u, the ranks give u, a, b. u is pushed
    // first, then visiting a pushes b before a itself, so the result is u, b, a.
    auto visit = [&](auto& self, const std::string& tag) -> void {
        // Marked before its members are visited, which is what ends the recursion in a cycle.
        if (!seen.insert(tag).second) return;
        const auto& cfg = servers.at(tag);
        std::vector<std::string> members = cfg.outbounds.value_or(std::vector<std::string>{});
        // The default counts as a member because it may name a group that the list leaves out; if
        // it is in both, seen stops the second visit.
        if (cfg.default_outbound) members.push_back(*cfg.default_outbound);
        for (const auto& m : members) {
            auto it = servers.find(m);
            // Passes the map's key and not m, because seen keeps views of the tags and m is gone
            // when this call returns. Plain members are skipped, being in the order already.
            if (it != servers.end() && kind_rank(it->second.type) != 0) self(self, it->first);
        }
        order.push_back(tag);
    };
    for (const std::string* g : groups) visit(visit, *g);
    return order;
}

Result<void> OutboundRegistry::build(const config::Outbounds& outbounds, std::span<const OutboundKind> kinds) {
    for (const std::string& tag : outbound_build_order(outbounds)) {
        const config::OutboundConfig& cfg = outbounds.servers.at(tag);
        // Some kinds' messages name the entry and some do not; every one gets it in front.
        const std::string where = fmt::format("outbound '{}'", tag);
        std::string type = ascii_lower(cfg.type);
        auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const OutboundKind& k) { return k.name == type; });
        if (kind == kinds.end()) return Error(fmt::format("Unknown outbound type: {}", type)).context(where);
        // A failure returns at once, and the entries inserted before it stay in the registry.
        KV_TRY_ASSIGN(OutboundPtr outbound, kind->make(tag, cfg, *this).context(where));
        insert(tag, outbound);
        if (auto observer = get_observer()) observer->register_outbound(tag, outbound->protocol());
    }

    std::string default_tag;
    if (outbounds.final_outbound) {
        default_tag = *outbounds.final_outbound;
    } else if (!outbounds.servers.empty()) {
        // With no final outbound configured, the first entry in tag order becomes the default.
        default_tag = outbounds.servers.begin()->first;
    } else {
        return Error("at least one outbound must be registered before setting default_server");
    }
    auto found = get(default_tag);
    if (!found) return Error(fmt::format("Final outbound tag '{}' not found in servers config", default_tag));
    // Both tags share one object, and an entry configured under the default tag itself is replaced
    // here.
    insert(std::string(kDefaultServer), std::move(found).value());
    return {};
}

Result<void> init_outbounds(const config::Config& config) {
    return OutboundRegistry::global().build(config.outbounds, outbound_kinds());
}

Result<OutboundPtr> get_outbound(std::string_view tag) { return OutboundRegistry::global().get(tag); }

}  // namespace korvane::proxy
