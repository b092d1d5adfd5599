#pragma once
// Every outbound of the running system under its tag, plus "default_server" for the outbound
// that takes whatever no rule sends elsewhere. Filled once at start-up, never emptied.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "utils/tag_registry.hpp"

namespace korvane::proxy {

class OutboundRegistry;

// A kind's constructor: its own copy of the tag, the entry, and the registry being filled (a
// group looks its members up there).
using OutboundFactory = Result<OutboundPtr> (*)(std::string tag, const config::OutboundConfig& cfg,
                                                OutboundRegistry& registry);
struct OutboundKind {
    std::string_view name;  // the lower-cased `type`
    OutboundFactory make;
};

// The settings every kind reads alike from its entry: `dns`, `bind_interface` and
// `connect_timeout` (seconds, `default_timeout` when absent; more than a steady-clock duration
// holds is no limit at all).
OutboundSettings outbound_settings(std::string tag, const config::OutboundConfig& cfg,
                                   std::chrono::seconds default_timeout = kDefaultConnectTimeout);

// The entry's server, `address` and `port` joined and read by TargetAddr::parse: "{kind}
// outbound '{tag}' requires address" / "… requires port", or the parser's error.
Result<TargetAddr> outbound_server(std::string_view kind, std::string_view tag, const config::OutboundConfig& cfg);

// The one list of outbound kinds (src/proxy/kinds/outbound_kinds.cpp, above every kind).
std::span<const OutboundKind> outbound_kinds();

inline constexpr std::string_view kDefaultServer = "default_server";

class OutboundRegistry {
public:
    // "can not find outbound: {}"
    Result<OutboundPtr> get(std::string_view tag) const;
    // Replaces an entry of the same tag.
    void insert(std::string tag, OutboundPtr outbound);
    // Every (tag, outbound) pair, "default_server" included, in tag order.
    std::vector<std::pair<std::string, OutboundPtr>> entries() const;

    // Builds every entry of `outbounds` in build order, then "default_server".
    Result<void> build(const config::Outbounds& outbounds, std::span<const OutboundKind> kinds);

    static OutboundRegistry& global();

private:
    TagRegistry<Outbound> table_;
};

// Plain outbounds first, then url-test groups, then selector groups, each rank in tag order;
// a group whose members include groups comes after them, wherever their rank puts them.
std::vector<std::string> outbound_build_order(const config::Outbounds& outbounds);

// The start-up step; the caller adds "Failed to init outbounds".
Result<void> init_outbounds(const config::Config& config);
Result<OutboundPtr> get_outbound(std::string_view tag);

}  // namespace korvane::proxy
