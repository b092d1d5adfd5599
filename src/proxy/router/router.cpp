/*
 * Chooses the outbound of a connection by trying the configured rules in order: the first match
 * decides, and the default outbound takes what is left. Router::create turns the configuration
 * into rules, checking each against the rest of the configuration when that is given, and
 * init_router publishes the result for get_router. select_outbound then runs per connection,
 * reading a DNS query in the first payload only once a rule asks for the protocol. Its decision
 * keeps apart the address to connect to and the name to show for the flow.
 */
#include "proxy/router/router.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dns/codec/dns_message.hpp"
#include "dns/dns_server.hpp"
#include "dns/message_ops.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/outbound/registry.hpp"
#include "utils/duration_text.hpp"
#include "utils/text.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane::proxy::router";

// Empty until init_router stores a router. Each load takes its own share, so a caller's router
// stays alive while it is held.
std::atomic<std::shared_ptr<Router>> g_router;

// Whether the rule asks anything of a connection; its modes only say when it takes part.
bool has_condition(const config::RuleConfig& c) {
    // An empty list counts as no condition, just like an absent one; `reverse` counts by its
    // presence alone.
    auto given = [](const auto& list) { return list && !list->empty(); };
    return given(c.domain) || given(c.domain_suffix) || given(c.inbounds) || given(c.ip_cidr) ||
           given(c.port) || given(c.port_range) || given(c.network) || given(c.protocol) || given(c.query_type) ||
           given(c.geoip) || c.reverse;
}

// The keys skipped in rule `index`, and the rule's key path as the reader wrote it (the router
// and its list may each be given positionally).
std::pair<std::string, std::vector<std::string>> skipped_in_rule(const config::Config& whole, size_t index) {
    // Reported as it stands when no skipped key belongs to the rule.
    std::string found_path = fmt::format("router.rules[{}]", index);
    std::vector<std::string> keys;
    // Four spellings are tried. For rule 3 they are router.rules[3], router[1][3], [2].rules[3]
    // and [2][1][3].
    for (std::string_view router : {"router", "[2]"}) {
        for (std::string_view rules : {".rules", "[1]"}) {
            const std::string path = fmt::format("{}{}[{}]", router, rules, index);
            for (const auto& unknown : whole.unknown_keys) {
                if (!unknown.starts_with(path + ".")) continue;
                std::string key = unknown.substr(path.size() + 1);
                // A further dot or bracket means the key sits deeper inside the rule, so it is not
                // one of the rule's own keys.
                if (key.find_first_of(".[") != std::string::npos) continue;
                found_path = path;
                keys.push_back(std::move(key));
            }
        }
    }
    return {found_path, keys};
}

}  // namespace

// Checks what a rule cannot tell by itself: that the inbounds and databases it names are
// configured, and that `reverse` does not name a server of another type than fakeip. A rule
// without conditions passes as a catch-all unless a key of it was skipped, since a misspelt
// condition would otherwise silently widen it to every connection.
Result<void> check_rule(const config::RuleConfig& rule, size_t index, const config::Config& whole) {
    const std::string path = fmt::format("router.rules[{}]", index);
    if (!has_condition(rule)) {
        auto [where, skipped] = skipped_in_rule(whole, index);
        if (!skipped.empty())
            return Error(fmt::format("{}: unknown key{} {} skipped, which leaves a rule that matches every connection; "
                                     "correct the key, or write the rule with only outbound to mean that",
                                     where, skipped.size() > 1 ? "s" : "", fmt::join(skipped, ", ")));
    }
    for (const auto& tag : rule.inbounds.value_or(std::vector<std::string>{})) {
        if (!whole.inbounds.contains(tag))
            return Error(fmt::format("can not find inbound: {}", tag)).context(path + ".inbounds");
    }
    for (const auto& tag : rule.geoip.value_or(std::vector<std::string>{})) {
        if (!whole.router.geoip.contains(tag))
            return Error(fmt::format("can not find geoip: {}", tag)).context(path + ".geoip");
    }
    if (rule.reverse) {
        auto server = whole.dns.servers.find(*rule.reverse);
        if (server != whole.dns.servers.end() && ascii_lower(server->second.type) != "fakeip")
            return Error(fmt::format("dns '{}' is a {} server, not a fakeip one: only a fakeip server can tell the "
                                     "name behind an address",
                                     *rule.reverse, ascii_lower(server->second.type)))
                .context(path + ".reverse");
    }
    return {};
}

// Gives none without a payload, for bytes that do not parse, for a message without questions and
// for a name TargetAddr rejects. Only the first question counts, and the port stays that of
// `target`.
std::optional<SniffedDns> sniff_dns_query(std::optional<std::span<const uint8_t>> payload, const TargetAddr& target,
                                          const log::LiveSpan* span) {
    if (!payload) return std::nullopt;
    auto msg = dns::parse_message(*payload);
    if (!msg) {
        KLOG_SPAN(span, log::Level::Debug, kLog, "Failed to parse DNS packet during sniffing: {}", msg.error().one_line());
        return std::nullopt;
    }
    if (msg->questions.empty()) return std::nullopt;
    const auto& q = msg->questions.front();
    std::string name = q.name.to_text();
    KLOG_SPAN(span, log::Level::Info, kLog, "Sniffed DNS domain: {} type: {}", name, dns::describe_query_type(q.type));
    auto domain = TargetAddr::domain(std::move(name), target.port());
    if (!domain) return std::nullopt;
    return SniffedDns{"dns", q.type, std::move(domain).value()};
}

Router::Router(std::vector<Rule> rules, config::RouterMode mode, OutboundPtr default_outbound)
    : rules_(std::move(rules)), mode_(mode), default_outbound_(std::move(default_outbound)) {}

Result<std::shared_ptr<Router>> Router::create(const config::RouterConfig& config, const config::Config* whole) {
    std::vector<Rule> rules;
    rules.reserve(config.rules.size());
    for (size_t i = 0; i < config.rules.size(); ++i) {
        const std::string path = fmt::format("router.rules[{}]", i);
        // The rule's own errors come before those of check_rule. The first error ends the build,
        // so no router exists with part of its rules.
        KV_TRY_ASSIGN(Rule rule, Rule::from_config(config.rules[i], path));
        if (whole) KV_TRY(check_rule(config.rules[i], i, *whole));
        rules.push_back(std::move(rule));
    }
    // The default outbound is looked up here, so the outbounds must be registered before a router
    // is created.
    KV_TRY_ASSIGN(OutboundPtr fallback, get_outbound(kDefaultServer));
    return std::make_shared<Router>(std::move(rules), config.default_mode, std::move(fallback));
}

asio::awaitable<RouteDecision> Router::select_outbound(RouteContext ctx) const {
    const auto start = std::chrono::steady_clock::now();
    // Read once: matching can suspend, and a mode switched meanwhile must not mix two modes in one
    // decision.
    const config::RouterMode mode = mode_.load();
    // Kept apart from `sniffed`, so a payload that failed to parse is not parsed again for the
    // next protocol rule.
    bool sniff_done = false;
    std::optional<SniffedDns> sniffed;

    std::optional<uint64_t> index;
    std::optional<TargetAddr> substitute;
    OutboundPtr outbound;
    std::shared_ptr<dns::DnsServer> dns_server;
    for (size_t i = 0; i < rules_.size(); ++i) {
        const Rule& rule = rules_[i];
        if (!rule.applies_in(mode)) continue;
        // Rules before the first applicable protocol rule match the original target; that rule and
        // those after it see the sniffed name, even those without a protocol condition.
        if (!sniff_done && rule.protocol) {
            sniff_done = true;
            sniffed = sniff_dns_query(ctx.first_payload, ctx.target, ctx.span);
        }
        MatchInput in{sniffed ? sniffed->target : ctx.target, ctx.inbound_tag, ctx.network,
                      sniffed ? std::optional<std::string_view>(sniffed->protocol) : std::nullopt,
                      sniffed ? std::optional<uint16_t>(sniffed->query_type) : std::nullopt, ctx.span};
        MatchResult m = co_await rule.matches(in);
        if (!m.matched) continue;
        // The position in the full list, counting rules the mode passed over, so it agrees with
        // the configuration's router.rules index.
        index = i;
        substitute = std::move(m.substitute);
        outbound = rule.outbound;
        dns_server = rule.dns;
        KLOG_SPAN(ctx.span, log::Level::Info, kLog, "matched rule #{} to {} for {}. cost {}", i, ctx.target,
                  outbound->tag(), format_duration(std::chrono::steady_clock::now() - start));
        break;
    }
    if (!outbound) {
        outbound = default_outbound_;
        KLOG_SPAN(ctx.span, log::Level::Info, kLog, "no rule matched, using default outbound [{}] for [{}]. cost {}",
                  outbound->tag(), ctx.target, format_duration(std::chrono::steady_clock::now() - start));
    }

    // A reverse-mapped name replaces a fake address, which leads nowhere; a sniffed name only
    // names the flow, whose datagrams still go where the client sent them.
    TargetAddr routed = substitute ? *substitute : ctx.target;
    TargetAddr named = substitute ? *substitute : sniffed ? sniffed->target : ctx.target;

    if (auto observer = get_observer())
        observer->record_route_time(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start));

    bool is_fakeip = false;
    std::shared_ptr<const void> hold;
    // Only a matched rule that carries a DNS server gets here. The client's original target is
    // tested, as `routed` may already hold the substituted name.
    if (dns_server) {
        if (const SocketAddr* sa = ctx.target.as_socket()) is_fakeip = dns_server->is_fake_ip(sa->ip);
        // The hold travels with the decision, and the relay keeps it among the connection's state.
        if (is_fakeip) hold = dns_server->hold_fake_address(ctx.target.as_socket()->ip);
    }

    // Must precede the return, which moves `routed` and `outbound` away. "d" stands for the
    // default outbound.
    if (ctx.span) record_route(*ctx.span, routed.to_string(), index ? std::to_string(*index) : "d", outbound->tag());
    co_return RouteDecision{index, std::move(routed), std::move(named), std::move(outbound), is_fakeip,
                            std::move(hold)};
}

// The first router stays: a later call still builds and checks one, and reports its errors, but on
// success drops it and leaves the published router in place.
Result<void> init_router(const config::Config& config) {
    KV_TRY_ASSIGN(auto router, Router::create(config.router, &config));
    std::shared_ptr<Router> empty;
    g_router.compare_exchange_strong(empty, std::move(router));
    return {};
}

RouterPtr get_router() {
    auto router = g_router.load();
    if (!router) {
        KLOG_FATAL(kLog, "Router not set");
    }
    return router;
}

}  // namespace korvane::proxy
