#include "proxy/router/router.hpp"

#include "dns/codec/dns_message.hpp"
#include "dns/dns_server.hpp"
#include "dns/message_ops.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/outbound/registry.hpp"
#include "utils/duration_text.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane::proxy::router";

std::atomic<std::shared_ptr<Router>> g_router;

}  // namespace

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

Result<std::shared_ptr<Router>> Router::create(const config::RouterConfig& config) {
    std::vector<Rule> rules;
    rules.reserve(config.rules.size());
    for (const auto& rc : config.rules) {
        KV_TRY_ASSIGN(Rule rule, Rule::from_config(rc));
        rules.push_back(std::move(rule));
    }
    KV_TRY_ASSIGN(OutboundPtr fallback, get_outbound(kDefaultServer));
    return std::make_shared<Router>(std::move(rules), config.default_mode, std::move(fallback));
}

asio::awaitable<RouteDecision> Router::select_outbound(RouteContext ctx) const {
    const auto start = std::chrono::steady_clock::now();
    const config::RouterMode mode = mode_.load();
    bool sniff_done = false;
    std::optional<SniffedDns> sniffed;

    std::optional<uint64_t> index;
    std::optional<TargetAddr> substitute;
    OutboundPtr outbound;
    std::shared_ptr<dns::DnsServer> dns_server;
    for (size_t i = 0; i < rules_.size(); ++i) {
        const Rule& rule = rules_[i];
        if (!rule.applies_in(mode)) continue;
        if (!sniff_done && rule.protocol) {
            sniff_done = true;
            sniffed = sniff_dns_query(ctx.first_payload, ctx.target, ctx.span);
        }
        MatchInput in{sniffed ? sniffed->target : ctx.target, ctx.inbound_tag, ctx.network,
                      sniffed ? std::optional<std::string_view>(sniffed->protocol) : std::nullopt,
                      sniffed ? std::optional<uint16_t>(sniffed->query_type) : std::nullopt, ctx.span};
        MatchResult m = co_await rule.matches(in);
        if (!m.matched) continue;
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
    if (dns_server) {
        if (const SocketAddr* sa = ctx.target.as_socket()) is_fakeip = dns_server->is_fake_ip(sa->ip);
        if (is_fakeip) hold = dns_server->hold_fake_address(ctx.target.as_socket()->ip);
    }

    if (ctx.span) record_route(*ctx.span, routed.to_string(), index ? std::to_string(*index) : "d", outbound->tag());
    co_return RouteDecision{index, std::move(routed), std::move(named), std::move(outbound), is_fakeip,
                            std::move(hold)};
}

Result<void> init_router(const config::Config& config) {
    KV_TRY_ASSIGN(auto router, Router::create(config.router));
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
