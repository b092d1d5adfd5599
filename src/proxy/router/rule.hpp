#pragma once
// One compiled routing rule: which connections it takes, and the outbound they go to. Criteria
// combine with AND, the entries of one list with OR; an absent and an empty list both place no
// constraint.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/router/rule_parsers.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"
#include "utils/log_span.hpp"

namespace korvane::dns {
class DnsServer;
}

namespace korvane::proxy {

// What one routing decision knows when it tests a rule.
struct MatchInput {
    const TargetAddr& target;  // the sniffed name at the connection's port once sniffed, else the target
    std::string_view inbound_tag;
    std::optional<NetworkType> network;
    std::optional<std::string_view> protocol;  // "dns" after a successful sniff
    std::optional<uint16_t> query_type;        // the sniffed question's record type
    const log::LiveSpan* span = nullptr;       // the connection's span, for the rule's own lines
};

struct MatchResult {
    bool matched = false;
    // Set only after a match through the reverse server: the domain behind the fake address.
    std::optional<TargetAddr> substitute;
};

struct Rule {
    std::vector<config::RouterMode> modes;
    std::vector<std::string> domain;
    std::vector<std::string> domain_suffix;
    std::vector<std::string> inbounds;
    std::vector<IpNetwork> ip_cidr;
    std::vector<uint16_t> port;
    std::vector<PortRange> port_range;
    std::vector<NetworkType> network;
    // Kept as given: a present list, even an empty one, makes the router sniff the first payload.
    std::optional<std::vector<std::string>> protocol;
    std::vector<uint16_t> query_type;
    std::vector<std::string> geoip;
    OutboundPtr outbound;
    std::shared_ptr<dns::DnsServer> dns;
    std::shared_ptr<dns::DnsServer> reverse;

    // With `path` (the rule's key path, "router.rules[2]") each error leads with the key it is
    // about ("router.rules[2].ip_cidr"); without, the errors are the bare texts.
    static Result<Rule> from_config(const config::RuleConfig& config, std::string_view path = {});

    bool applies_in(config::RouterMode mode) const;
    boost::asio::awaitable<MatchResult> matches(const MatchInput& input) const;
};

}  // namespace korvane::proxy
