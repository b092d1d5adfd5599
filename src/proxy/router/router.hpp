#pragma once
// The router: for every TCP connection and UDP flow, the first rule that matches under the
// current mode, else the default outbound.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/router/rule.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"
#include "utils/log_span.hpp"

namespace korvane::proxy {

struct RouteContext {
    std::string_view inbound_tag;
    std::optional<NetworkType> network;
    const TargetAddr& target;  // as the inbound received it
    std::optional<std::span<const uint8_t>> first_payload;  // a UDP flow's first datagram
    log::LiveSpan* span = nullptr;  // the connection's span; the decision records d, r and o there
};

struct SniffedDns {
    std::string protocol;  // "dns"
    uint16_t query_type = 0;
    TargetAddr target;  // the first question's name at the received target's port
};

struct RouteDecision {
    std::optional<uint64_t> matched_rule_index;  // none: the default outbound
    // Where the connection goes: a reverse-mapped name in place of a fake address, else the target
    // as received.
    TargetAddr target;
    // What the records name: a sniffed query's name in place of the address it was sent to, else
    // `target`. A sniffed query still travels to the address its client chose.
    TargetAddr named_target;
    OutboundPtr outbound;
    bool is_fakeip = false;
    // Keeps the fake address of the target from going to another name while the flow lives.
    std::shared_ptr<const void> fake_address_hold;
};

// The first question of a DNS query in `payload`, if the payload is one; logs inside `span`.
std::optional<SniffedDns> sniff_dns_query(std::optional<std::span<const uint8_t>> payload, const TargetAddr& target,
                                          const log::LiveSpan* span = nullptr);

class Router {
public:
    Router(std::vector<Rule> rules, config::RouterMode mode, OutboundPtr default_outbound);
    // Each rule's error leads with its key path ("router.rules[2].ip_cidr"). Given the whole
    // configuration, a rule is also held against it: the inbounds, GeoIP matchers and FakeIP
    // servers it names must exist, and a rule left without a condition by skipped keys stops it.
    static Result<std::shared_ptr<Router>> create(const config::RouterConfig& config,
                                                  const config::Config* whole = nullptr);

    // Never fails: matching problems are logged by the rules and count as no match.
    boost::asio::awaitable<RouteDecision> select_outbound(RouteContext ctx) const;

    // A decision copies the mode once; a change reaches the decisions that start after it.
    config::RouterMode mode() const { return mode_.load(); }
    void set_mode(config::RouterMode mode) { mode_.store(mode); }

    const std::vector<Rule>& rules() const { return rules_; }
    const OutboundPtr& default_outbound() const { return default_outbound_; }

private:
    std::vector<Rule> rules_;
    std::atomic<config::RouterMode> mode_;
    OutboundPtr default_outbound_;
};

using RouterPtr = std::shared_ptr<Router>;

// Rule `index` against the rest of the configuration (see Router::create).
Result<void> check_rule(const config::RuleConfig& rule, size_t index, const config::Config& whole);

// The start-up step; a second call keeps the first router.
Result<void> init_router(const config::Config& config);
// The process-wide router; without one logs "Router not set" and ends the process.
RouterPtr get_router();

}  // namespace korvane::proxy
