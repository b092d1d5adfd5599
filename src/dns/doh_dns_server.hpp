#pragma once
// DNS over HTTPS: each raw query is the body of one POST to "https://{address}:{port}/dns-query"
// through the server's outbound.

#include "config/config.hpp"
#include "dns/dns_server.hpp"
#include "dns/upstream_settings.hpp"

namespace korvane::dns {

class DohDnsServer final : public DnsServer {
public:
    static Result<DnsServerPtr> create(std::string tag, const config::DnsServerConfig& cfg);

    const std::string& tag() const override { return s_.tag; }
    std::shared_ptr<AnswerCache> cache() const override { return s_.cache; }
    std::optional<std::string> resolver_tag() const override { return dns_; }
    // The whole request is bounded by the outbound's connect timeout.
    boost::asio::awaitable<Result<Bytes>> exchange(Bytes query, proxy::OutboundPtr outbound) override;
    Result<proxy::OutboundPtr> outbound() const override { return s_.outbound; }
    bool reject_ipv6() const override { return s_.reject_ipv6; }
    std::optional<uint64_t> min_ttl() const override { return s_.min_ttl; }
    std::optional<uint64_t> max_ttl() const override { return s_.max_ttl; }

    const std::string& url() const { return url_; }

private:
    DohDnsServer(UpstreamSettings s, std::string url, std::optional<std::string> dns)
        : s_(std::move(s)), url_(std::move(url)), dns_(std::move(dns)) {}
    UpstreamSettings s_;
    std::string url_;
    std::optional<std::string> dns_;
};

// "DoH server returned error: 503 Service Unavailable"; "<unknown status code>" for a number
// without a standard reason phrase.
Error doh_status_error(unsigned status);

}  // namespace korvane::dns
