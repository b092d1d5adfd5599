#pragma once
// A classic resolver over UDP, reached through an outbound's UDP session: one session, one
// query and one reply per exchange.

#include "config/config.hpp"
#include "dns/dns_server.hpp"
#include "proxy/target_addr.hpp"

namespace korvane::dns {

class UdpDnsServer final : public DnsServer {
public:
    static Result<DnsServerPtr> create(std::string tag, const config::DnsServerConfig& cfg);

    const std::string& tag() const override { return tag_; }
    std::shared_ptr<AnswerCache> cache() const override { return cache_; }
    // Waits up to the outbound's connect timeout for a datagram from the upstream that carries
    // the query's id; anything else that arrives meanwhile is dropped.
    boost::asio::awaitable<Result<Bytes>> exchange(Bytes query, proxy::OutboundPtr outbound) override;
    Result<proxy::OutboundPtr> outbound() const override { return outbound_; }
    bool reject_ipv6() const override { return reject_ipv6_; }
    std::optional<uint64_t> min_ttl() const override { return min_ttl_; }
    std::optional<uint64_t> max_ttl() const override { return max_ttl_; }

    const proxy::TargetAddr& upstream() const { return upstream_; }

private:
    UdpDnsServer() = default;
    std::shared_ptr<AnswerCache> cache_;
    std::string tag_;
    std::optional<uint64_t> min_ttl_;
    std::optional<uint64_t> max_ttl_;
    proxy::TargetAddr upstream_;
    proxy::OutboundPtr outbound_;
    bool reject_ipv6_ = false;
};

}  // namespace korvane::dns
