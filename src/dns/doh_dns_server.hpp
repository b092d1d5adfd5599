#pragma once
// DNS over HTTPS: each raw query is the body of one POST to "https://{address}:{port}/dns-query"
// through the server's outbound.

#include "config/config.hpp"
#include "dns/dns_server.hpp"

namespace korvane::dns {

class DohDnsServer final : public DnsServer {
public:
    static Result<DnsServerPtr> create(std::string tag, const config::DnsServerConfig& cfg);

    const std::string& tag() const override { return tag_; }
    std::shared_ptr<AnswerCache> cache() const override { return cache_; }
    std::optional<std::string> resolver_tag() const override { return dns_; }
    // The whole request is bounded by the outbound's connect timeout.
    boost::asio::awaitable<Result<Bytes>> exchange(Bytes query, proxy::OutboundPtr outbound) override;
    Result<proxy::OutboundPtr> outbound() const override { return outbound_; }
    bool reject_ipv6() const override { return reject_ipv6_; }
    std::optional<uint64_t> min_ttl() const override { return min_ttl_; }
    std::optional<uint64_t> max_ttl() const override { return max_ttl_; }

    const std::string& url() const { return url_; }

private:
    DohDnsServer() = default;
    std::shared_ptr<AnswerCache> cache_;
    std::string tag_;
    std::string url_;
    std::optional<std::string> dns_;
    std::optional<uint64_t> min_ttl_;
    std::optional<uint64_t> max_ttl_;
    proxy::OutboundPtr outbound_;
    bool reject_ipv6_ = false;
};

// "DoH server returned error: 503 Service Unavailable"; "<unknown status code>" for a number
// without a standard reason phrase.
Error doh_status_error(unsigned status);

}  // namespace korvane::dns
