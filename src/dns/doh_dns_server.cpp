#include "dns/doh_dns_server.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "proxy/outbound/registry.hpp"
#include "proxy/timeout.hpp"
#include "utils/http_outbound.hpp"

namespace korvane::dns {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;

Error doh_status_error(unsigned status) {
    auto known = http::int_to_status(status);
    std::string reason = known == http::status::unknown ? "<unknown status code>"
                                                        : std::string(http::obsolete_reason(known));
    return Error(fmt::format("DoH server returned error: {} {}", status, reason));
}

Result<DnsServerPtr> DohDnsServer::create(std::string tag, const config::DnsServerConfig& cfg) {
    if (!cfg.address) return Error(fmt::format("dns '{}' requires address", tag));
    // Not parsed here: a malformed address shows as the URL error of the first query.
    std::string url = fmt::format("https://{}:{}/dns-query", *cfg.address, cfg.port.value_or(443));
    std::shared_ptr<AnswerCache> answers;
    if (cfg.cache) {
        auto built = AnswerCache::create(*cfg.cache, tag);
        if (!built.ok())
            return Error(fmt::format("dns '{}' failed to init cache: {}", tag, built.error().one_line()));
        answers = std::move(built).value();
    }
    if (!cfg.outbound) return Error(fmt::format("dns '{}' requires outbound", tag));
    KV_TRY_ASSIGN(auto via, proxy::get_outbound(*cfg.outbound));
    auto server = std::shared_ptr<DohDnsServer>(new DohDnsServer());
    server->cache_ = std::move(answers);
    server->tag_ = std::move(tag);
    server->url_ = std::move(url);
    server->dns_ = cfg.dns;
    server->min_ttl_ = cfg.min_ttl;
    server->max_ttl_ = cfg.max_ttl;
    server->outbound_ = std::move(via);
    server->reject_ipv6_ = cfg.reject_ipv6;
    return DnsServerPtr(std::move(server));
}

awaitable<Result<Bytes>> DohDnsServer::exchange(Bytes query, proxy::OutboundPtr outbound) {
    utils::HeaderMap headers{{"content-type", "application/dns-message"}};
    auto limit = outbound->connect_timeout();
    auto response = co_await proxy::with_timeout(
        utils::doh_request(url_, std::move(outbound), std::move(query), dns_, &headers), limit);
    if (!response) co_return Error("HTTP request timeout");
    if (!response->ok()) co_return std::move(*response).error();
    auto& fetched = response->value();
    if (fetched.status < 200 || fetched.status > 299) co_return doh_status_error(fetched.status);
    co_return std::move(fetched.body);
}

}  // namespace korvane::dns
