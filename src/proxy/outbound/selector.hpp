#pragma once
// Group outbounds: one of several members carries each connection. A selector group changes
// member only when asked; a url-test group also fails over to the next member and follows the
// latency its background loop measures. Both persist the choice in an optional cache.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"

namespace korvane::proxy {

class OutboundRegistry;

class SelectorOutbound final : public Outbound, public std::enable_shared_from_this<SelectorOutbound> {
public:
    // Builds the group from its members in `registry` and starts its latency loop. A missing
    // `default_outbound` or `outbounds`, or a cache that cannot be made, ends the process.
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    std::string_view protocol() const override { return is_urltest_ ? "urltest" : "selector"; }
    std::optional<std::string> unanswered_hint() const override { return selected()->unanswered_hint(); }
    // The group's own dns, else the selected member's.
    std::optional<std::string> dns() const override;
    // The selected member's.
    std::chrono::steady_clock::duration connect_timeout() const override;
    std::shared_ptr<SelectorOutbound> as_selector() override { return shared_from_this(); }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> connect(const TargetAddr& target) override;

    // Switches to the first member of that tag; false when there is none.
    bool select(const std::string& name);
    std::optional<std::string> selected_name() const;
    std::vector<std::string> member_names() const { return member_names_; }
    // The switch after a failover.
    void update_selected_index(size_t index);

    bool is_urltest() const { return is_urltest_; }
    size_t selected_index() const { return selected_.load(); }
    const std::vector<OutboundPtr>& members() const { return members_; }
    const std::optional<std::string>& own_dns() const { return dns_; }
    std::chrono::milliseconds interval() const { return interval_; }
    uint64_t tolerance_us() const { return tolerance_us_; }

private:
    friend struct LatencyRound;
    explicit SelectorOutbound(std::string tag) : Outbound(OutboundSettings{std::move(tag), std::nullopt, std::nullopt, kDefaultConnectTimeout}) {}
    OutboundPtr selected() const { return members_[selected_.load() % members_.size()]; }
    std::string_view kind_name() const { return is_urltest_ ? "urltest" : "selector"; }

    bool is_urltest_ = false;
    std::vector<std::string> member_names_;
    std::vector<OutboundPtr> members_;
    std::atomic<size_t> selected_{0};
    std::optional<std::string> dns_;
    std::chrono::milliseconds interval_{0};
    uint64_t tolerance_us_ = 0;
    std::shared_ptr<cache::TieredCache<std::string>> cache_;
};

// One member's trace as the latency loop sees it.
struct MemberTrace {
    std::string ip;
    std::string loc;
    uint64_t latency_ms = 0;
};
struct ProbeOutcome {
    std::string tag;
    size_t index = 0;
    Result<MemberTrace> result = Error("not run");
};

// The trace of one member, run as a task of its own. The control API installs it when
// observation is on; without one every round is skipped as "observer not ready".
using MemberProber =
    std::function<boost::asio::awaitable<ProbeOutcome>(std::string tag, std::optional<std::string> dns, size_t index)>;
void install_member_prober(MemberProber prober);

// One measuring round of `group`: probes every member at once, then (url-test only) picks.
boost::asio::awaitable<void> latency_round(std::shared_ptr<SelectorOutbound> group);
// The group's endless loop: 3 s, then a round every interval (at least one second apart).
boost::asio::awaitable<void> latency_test_loop(std::shared_ptr<SelectorOutbound> group);

}  // namespace korvane::proxy
