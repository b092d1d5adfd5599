#pragma once
// HTTP/1.1 requests the system makes itself (downloads, probes, DNS over HTTPS), carried over a
// stream from an outbound so they leave the machine the way a client connection would.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>

#include "proxy/outbound/outbound.hpp"
#include "utils/error.hpp"
#include "utils/fetch_request.hpp"

namespace korvane::proxy {

// Bodies are held whole in memory, so a response may not bring more than this.
inline constexpr size_t kMaxFetchBody = size_t{64} << 20;
// A DNS message is at most this long, so a DNS-over-HTTPS answer may not be longer either.
inline constexpr size_t kMaxDnsMessage = 65535;

struct FetchResponse {
    uint16_t status = 0;
    utils::HeaderMap headers;
    std::vector<uint8_t> body;  // as framed, never decoded
};

// One request on a connection of its own: the URL's host looked up through the DNS server
// `dns_tag` (else "default_server"), a stream from `outbound` to that address, TLS for "https".
// `extra` is read before the first wait and not kept.
boost::asio::awaitable<Result<std::pair<FetchResponse, boost::urls::url>>> send_http_request(
    boost::urls::url url, boost::beast::http::verb method, OutboundPtr outbound, std::vector<uint8_t> body,
    std::optional<std::string> dns_tag, std::optional<std::string> user_agent, const utils::HeaderMap* extra,
    size_t body_limit = kMaxFetchBody);

// Follows up to `redirect_limit` redirects; without `dns_tag` the outbound's own DNS server.
boost::asio::awaitable<Result<FetchResponse>> fetch_following_redirects(
    std::string url, boost::beast::http::verb method, OutboundPtr outbound,
    std::optional<std::string> dns_tag, uint64_t redirect_limit, const utils::HeaderMap* extra);

// The whole redirect-following fetch under one time limit: "HTTP request timeout".
boost::asio::awaitable<Result<FetchResponse>> fetch_with_timeout(
    std::chrono::steady_clock::duration limit, std::string url, boost::beast::http::verb method,
    OutboundPtr outbound, std::optional<std::string> dns_tag, uint64_t redirect_limit,
    const utils::HeaderMap* extra);

// One DNS-over-HTTPS POST of the raw query `body`; a redirect answer is refused, and so is an
// answer longer than a DNS message.
boost::asio::awaitable<Result<FetchResponse>> doh_request(std::string url, OutboundPtr outbound,
                                                          std::vector<uint8_t> body,
                                                          std::optional<std::string> dns_tag,
                                                          const utils::HeaderMap* extra);

// The DNS servers answer the host lookups of these requests: the addresses of `host` (an IP
// literal as itself) from the server named `dns_tag`, else "default_server", sending its
// queries through `outbound`. Until one is installed every lookup fails with
// "can not find dns: {}".
using HostLookup = boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> (*)(
    std::string host, std::optional<std::string> dns_tag, OutboundPtr outbound);
void install_host_lookup(HostLookup lookup);

}  // namespace korvane::proxy
