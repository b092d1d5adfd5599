#pragma once
// A classic resolver over UDP, reached through an outbound's UDP session: one session, one
// query and one reply per exchange.

#include "config/config.hpp"
#include "dns/dns_server.hpp"
#include "dns/upstream_settings.hpp"
#include "proxy/target_addr.hpp"

namespace korvane::dns {

class UdpDnsServer final : public DnsServer {
public:
    static Result<DnsServerPtr> create(std::string tag, const config::DnsServerConfig& cfg);

    const std::string& tag() const override { return s_.tag; }
    std::shared_ptr<AnswerCache> cache() const override { return s_.cache; }
    // Waits up to the outbound's connect timeout for a datagram from the upstream that carries
    // the query's id; anything else that arrives meanwhile is dropped.
    boost::asio::awaitable<Result<Bytes>> exchange(Bytes query, proxy::OutboundPtr outbound) override;
    Result<proxy::OutboundPtr> outbound() const override { return s_.outbound; }
    bool reject_ipv6() const override { return s_.reject_ipv6; }
    std::optional<uint64_t> min_ttl() const override { return s_.min_ttl; }
    std::optional<uint64_t> max_ttl() const override { return s_.max_ttl; }

    const proxy::TargetAddr& upstream() const { return upstream_; }

private:
    UdpDnsServer(UpstreamSettings s, proxy::TargetAddr upstream) : s_(std::move(s)), upstream_(std::move(upstream)) {}
    UpstreamSettings s_;
    proxy::TargetAddr upstream_;
};

}  // namespace korvane::dns
