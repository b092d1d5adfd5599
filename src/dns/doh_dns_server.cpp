/*
 * Carries raw DNS queries over HTTPS. create fixes the URL and reads the shared upstream settings;
 * exchange then posts each query through the given outbound and returns the body once the status
 * and the answer check pass. No state changes between queries.
 */
#include "dns/doh_dns_server.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "proxy/timeout.hpp"
#include "proxy/outbound/http_fetch.hpp"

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
    KV_TRY_ASSIGN(auto settings, UpstreamSettings::read(std::move(tag), cfg));
    return DnsServerPtr(new DohDnsServer(std::move(settings), std::move(url), cfg.dns));
}

awaitable<Result<Bytes>> DohDnsServer::exchange(Bytes query, proxy::OutboundPtr outbound) {
    utils::HeaderMap headers{{"content-type", "application/dns-message"}};
    // Read before the outbound is moved into the request below.
    auto limit = outbound->connect_timeout();
    // The request consumes its body, while check_answer still needs the original query to compare
    // with the reply.
    Bytes body = query;
    auto response = co_await proxy::with_timeout(
        proxy::doh_request(url_, std::move(outbound), std::move(body), dns_, &headers), limit);
    // Two layers: an empty outer value means the time ran out, an error inside it means the
    // request itself failed.
    if (!response) co_return Error(ErrorKind::timeout, "HTTP request timeout");
    if (!response->ok()) co_return std::move(*response).error();
    auto& fetched = response->value();
    if (fetched.status < 200 || fetched.status > 299) co_return doh_status_error(fetched.status);
    // Checked as a plain server's datagrams are: whatever the server sends goes on to clients.
    KV_CO_TRY(check_answer(query, fetched.body));
    co_return std::move(fetched.body);
}

}  // namespace korvane::dns
