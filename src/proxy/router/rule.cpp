/*
 * Compiles one configured rule into typed lists and looked-up servers, then tests it against one
 * connection. from_config runs the text lists through their parsers and wraps a failure first in
 * the list's message, then in the key's path if one was passed. applies_in and matches are
 * separate tests: matches does not look at the mode, so its caller has to. Inside matches the
 * checks that need no waiting come first and the first failure ends the test, so reverse lookups
 * and GeoIP matchers run only for connections that passed all of those.
 */
#include "proxy/router/rule.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dns/registry.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/router/geoip.hpp"
#include "utils/log.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane::proxy::router::rule";

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool in_list(const std::vector<std::string>& list, std::string_view value) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e == value; });
}

// A typed list from an optional text list, with the list's message in front of an entry's error.
template <class T, class Parse>
Result<std::vector<T>> parse_list(const std::optional<std::vector<std::string>>& entries, Parse parse,
                                  const char* message) {
    // An absent key becomes an empty list, so the match code has to test only empty().
    if (!entries) return std::vector<T>{};
    auto r = parse(*entries);
    if (!r) return std::move(r).error().context(message);
    return std::move(r).value();
}

// An error about `key` of the rule at `path` leads with the key's path; without a path it is bare.
template <class T>
Result<T> keyed(Result<T> r, std::string_view path, std::string_view key) {
    // An empty path means the caller wants the bare text; success passes through unchanged.
    if (r.ok() || path.empty()) return r;
    return std::move(r).context(fmt::format("{}.{}", path, key));
}

// Single ports and ranges form one criterion, and a hit in either is enough. With port 53 and
// range 8000-8100, ports 53 and 8050 match and 9000 does not. Both ends of a range are included.
bool port_matches(const Rule& r, uint16_t port) {
    if (r.port.empty() && r.port_range.empty()) return true;
    if (contains(r.port, port)) return true;
    return std::any_of(r.port_range.begin(), r.port_range.end(),
                       [&](const PortRange& pr) { return pr.low <= port && port <= pr.high; });
}

// Exact names and suffixes also form one criterion. A rule that has either cannot match a target
// that is still an address. The comparison is byte for byte; nothing here folds case.
bool host_matches(const Rule& r, const TargetAddr& target) {
    if (r.domain.empty() && r.domain_suffix.empty()) return true;
    const auto* d = target.as_domain();
    if (d == nullptr) return false;
    if (in_list(r.domain, d->host)) return true;
    // No label boundary: "example.com" also takes "myexample.com".
    return std::any_of(r.domain_suffix.begin(), r.domain_suffix.end(),
                       [&](const std::string& s) { return d->host.ends_with(s); });
}

}  // namespace

// The first key that fails decides the error, so the order of the steps is the order in which a
// user sees mistakes. DNS servers and the outbound are resolved here and must be registered before
// a rule is compiled. GeoIP entries stay as tags and are looked up while matching.
Result<Rule> Rule::from_config(const config::RuleConfig& c, std::string_view path) {
    Rule r;
    KV_TRY_ASSIGN(r.network, keyed(parse_list<NetworkType>(c.network, parse_network_types,
                                                            "Failed to parse network types"), path, "network"));
    KV_TRY_ASSIGN(r.modes, keyed(parse_list<config::RouterMode>(c.mode, parse_router_modes,
                                                                "Failed to parse router modes"), path, "mode"));
    KV_TRY_ASSIGN(r.ip_cidr, keyed(parse_list<IpNetwork>(c.ip_cidr, parse_ip_cidrs, "Failed to parse IP CIDR list"),
                                   path, "ip_cidr"));
    KV_TRY_ASSIGN(r.port_range, keyed(parse_list<PortRange>(c.port_range, parse_port_ranges,
                                                            "Failed to parse port ranges"), path, "port_range"));
    KV_TRY_ASSIGN(r.query_type, keyed(parse_list<uint16_t>(c.query_type, parse_query_types,
                                                           "Failed to parse DNS query types"), path, "query_type"));
    if (c.reverse) {
        KV_TRY_ASSIGN(r.reverse, keyed(dns::get_dns_server(*c.reverse), path, "reverse"));
    }
    if (c.dns) {
        KV_TRY_ASSIGN(r.dns, keyed(dns::get_dns_server(*c.dns), path, "dns"));
    }
    r.port = c.port.value_or(std::vector<uint16_t>{});
    r.domain = c.domain.value_or(std::vector<std::string>{});
    r.domain_suffix = c.domain_suffix.value_or(std::vector<std::string>{});
    r.inbounds = c.inbounds.value_or(std::vector<std::string>{});
    r.protocol = c.protocol;
    r.geoip = c.geoip.value_or(std::vector<std::string>{});
    // The one mandatory key: without an outbound a match would have nowhere to send the
    // connection.
    if (!c.outbound) return keyed(Result<Rule>(Error("require outbound in rule config")), path, "outbound");
    KV_TRY_ASSIGN(r.outbound, keyed(get_outbound(*c.outbound), path, "outbound"));
    return r;
}

bool Rule::applies_in(config::RouterMode mode) const { return modes.empty() || contains(modes, mode); }

// The rule and everything the input refers to must stay alive until the awaitable finishes, since
// it can suspend with only references to them.
asio::awaitable<MatchResult> Rule::matches(const MatchInput& in) const {
    const MatchResult no;
    if (!inbounds.empty() && !in_list(inbounds, in.inbound_tag)) co_return no;
    // An empty protocol list constrains nothing here, while a filled one needs a sniffed protocol,
    // so unsniffed traffic fails it. Network and query type likewise fail when the input lacks the
    // value.
    if (protocol && !protocol->empty() && (!in.protocol || !in_list(*protocol, *in.protocol))) co_return no;
    if (!network.empty() && (!in.network || !contains(network, *in.network))) co_return no;
    if (!port_matches(*this, in.target.port())) co_return no;
    if (!host_matches(*this, in.target)) co_return no;
    if (!query_type.empty() && (!in.query_type || !contains(query_type, *in.query_type))) co_return no;
    const SocketAddr* sa = in.target.as_socket();
    // A domain target has no address to compare and is not resolved for this, so it fails a rule
    // with CIDRs.
    if (!ip_cidr.empty() && (sa == nullptr || !cidr_list_contains(ip_cidr, sa->ip))) co_return no;

    // Only the criteria that can wait remain; every list above already holds.
    if (reverse) {
        if (sa == nullptr) co_return no;
        auto name = co_await reverse->reverse_lookup(sa->ip);
        if (!name) co_return no;
        // The name takes over the port of the connection: a fake address on port 443 becomes the
        // name on port 443. A name that does not form a valid target counts as no match.
        auto substitute = TargetAddr::domain(*name, sa->port);
        if (!substitute) co_return no;
        co_return MatchResult{true, std::move(substitute).value()};
    }
    if (!geoip.empty()) {
        for (const auto& tag : geoip) {
            // One hit among the tags is enough. A tag that is missing or whose matcher fails is
            // logged and passed over so that the later tags still get their turn; if none hits,
            // the rule does not match.
            auto matcher = router::get_geoip(tag);
            if (!matcher) {
                KLOG_SPAN(in.span, log::Level::Error, kLog, "can not find geoip tag [{}]: {}", tag,
                          matcher.error().message());
                continue;
            }
            auto hit = co_await (*matcher)->matches(in.target, in.span);
            if (!hit) {
                KLOG_SPAN(in.span, log::Level::Error, kLog, "can not find geoip [{}]: {}", tag, hit.error().one_line());
                continue;
            }
            if (*hit) co_return MatchResult{true, std::nullopt};
        }
        co_return no;
    }
    co_return MatchResult{true, std::nullopt};
}

}  // namespace korvane::proxy
