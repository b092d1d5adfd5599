/*
 * Performs HTTP requests through an outbound, each on a connection of its own. send_http_request
 * is the core: it builds the head, looks up the host, connects, adds TLS where the URL asks for
 * it, writes, and reads one response. fetch_following_redirects repeats it hop by hop,
 * fetch_with_timeout puts a deadline on that whole chain, and doh_request makes a single POST that
 * must not be redirected. Host names are resolved by a function set through install_host_lookup;
 * until that has run, every request fails at the lookup step.
 */
#include "proxy/outbound/http_fetch.hpp"

#include <atomic>
#include <cctype>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <fmt/format.h>

#include "proxy/target_addr.hpp"
#include "proxy/timeout.hpp"
#include "proxy/tls_stream.hpp"
#include "utils/log.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using asio::awaitable;
using utils::build_request_head;
using utils::fetch_target;
using utils::FetchTarget;
using utils::is_valid_location;
using utils::kDefaultUserAgent;
using utils::parse_fetch_url;
using utils::resolve_location;

namespace {

constexpr std::string_view kLog = "korvane::proxy::http_fetch";
constexpr size_t kReadChunk = 16 * 1024;

std::atomic<HostLookup> g_lookup{nullptr};

awaitable<Result<std::vector<asio::ip::address>>> lookup_host(std::string host, std::optional<std::string> dns_tag,
                                                              OutboundPtr outbound) {
    if (auto lookup = g_lookup.load()) co_return co_await lookup(std::move(host), std::move(dns_tag), std::move(outbound));
    co_return Error(fmt::format("can not find dns: {}", dns_tag.value_or("default_server")));
}

// A limit that is a whole number of MiB is printed as such: 4194304 reads as 4 MiB, while 65535 is
// given in bytes.
Error parse_failure(const boost::beast::error_code& ec, size_t body_limit) {
    if (ec == http::error::body_limit) {
        if (body_limit % (size_t{1} << 20) == 0)
            return Error(fmt::format("HTTP response body exceeds the limit of {} MiB", body_limit >> 20));
        return Error(fmt::format("HTTP response body exceeds the limit of {} bytes", body_limit));
    }
    return Error(ec.message());
}

// Reads one final response; interim 1xx answers other than 101 are skipped.
// A Content-Length beyond `body_limit` fails as soon as the head is read, a longer stream as soon
// as its bytes pass the limit.
awaitable<Result<FetchResponse>> read_response(AsyncStream& stream, bool head_request, size_t body_limit) {
    // Declared outside the loop because one read may bring an interim answer together with the
    // start of the final one; the leftover bytes must survive into the next round.
    boost::beast::flat_buffer buf;
    for (;;) {
        // A parser handles a single message, so each round takes a new one and sets its options
        // again.
        http::response_parser<http::vector_body<uint8_t>> parser;
        parser.body_limit(body_limit);
        // Lets one put go on from the head into the body instead of stopping after the head.
        parser.eager(true);
        // The answer to HEAD may announce a Content-Length but carries no body; without this the
        // parser would wait for bytes that never come.
        parser.skip(head_request);
        // Bytes left from an interim answer are parsed before reading again. Reading first could
        // wait forever on a peer that has already sent everything.
        bool need_more = buf.size() == 0;
        while (!parser.is_done()) {
            if (need_more) {
                KV_CO_TRY_ASSIGN(size_t n, co_await stream.read_some(buf.prepare(kReadChunk)));
                if (n == 0) {
                    boost::beast::error_code ec;
                    // The end of the stream completes a body that has no declared length, but is
                    // an error in the middle of a head or of a body with a known length.
                    parser.put_eof(ec);
                    if (ec) co_return parse_failure(ec, body_limit);
                    break;
                }
                buf.commit(n);
            }
            boost::beast::error_code ec;
            size_t used = parser.put(buf.data(), ec);
            buf.consume(used);
            // need_more only says that the buffered bytes do not complete the next element. They
            // stay in the buffer and the next read appends to them.
            if (ec && ec != http::error::need_more) co_return parse_failure(ec, body_limit);
            // Also reads when the parser took nothing, since offering it the same bytes again
            // would loop without progress.
            need_more = ec == http::error::need_more || used == 0 || buf.size() == 0;
        }
        auto& msg = parser.get();
        unsigned status = msg.result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        FetchResponse out;
        out.status = static_cast<uint16_t>(status);
        for (const auto& field : msg) {
            std::string name(field.name_string());
            // Names are stored in lower case so that lookups such as the one for "location" work
            // whatever case the server sent.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.headers.emplace(std::move(name), std::string(field.value()));
        }
        out.body = std::move(msg.body());
        co_return out;
    }
}

bool is_redirect(uint16_t status) { return status >= 300 && status <= 399; }

}  // namespace

void install_host_lookup(HostLookup lookup) { g_lookup.store(lookup); }

awaitable<Result<std::pair<FetchResponse, urls::url>>> send_http_request(
    urls::url url, http::verb method, OutboundPtr outbound, std::vector<uint8_t> body,
    std::optional<std::string> dns_tag, std::optional<std::string> user_agent, const utils::HeaderMap* extra,
    size_t body_limit) {
    KLOG_DEBUG(kLog, "sending http request to {} via {}", std::string_view(url.buffer()), outbound->tag());
    KV_CO_TRY_ASSIGN(FetchTarget target, fetch_target(url));
    KV_CO_TRY_ASSIGN(std::string request_head,
                     build_request_head(http::to_string(method), target,
                                        user_agent.value_or(std::string(kDefaultUserAgent)), body.size(), extra));

    // An IPv6 literal goes to the lookup without its brackets, so it comes back as itself.
    std::string lookup_name = target.host;
    if (lookup_name.size() > 2 && lookup_name.front() == '[') lookup_name = lookup_name.substr(1, lookup_name.size() - 2);
    // An IPv6 literal is verified as the address, without its brackets.
    std::optional<TlsServerName> tls_name;
    if (target.tls) {
        // Done before the lookup because the next step moves lookup_name away, and so a name unfit
        // for TLS fails before anything is sent.
        KV_CO_TRY_ASSIGN(tls_name, tls_server_name(lookup_name));
    }
    KV_CO_TRY_ASSIGN(auto addresses, co_await lookup_host(std::move(lookup_name), std::move(dns_tag), outbound));
    if (addresses.empty()) co_return Error("DNS lookup returned no results");

    // Only the first address is tried; if it cannot be reached, the request fails without moving
    // on to the others.
    auto connected = co_await outbound->connect(TargetAddr::socket(addresses.front(), target.port));
    if (!connected) co_return std::move(connected).error().context("http connect_stream");
    ProxyStream stream = std::move(connected).value();
    if (target.tls) {
        KV_CO_TRY_ASSIGN(TlsClientConfigPtr config, build_client_tls_config(false, std::nullopt));
        KV_CO_TRY_ASSIGN(stream, co_await tls_connect(std::move(stream), *config, *tls_name));
    }

    KV_CO_TRY(co_await write_all(*stream, asio::buffer(request_head)));
    if (!body.empty()) KV_CO_TRY(co_await write_all(*stream, asio::buffer(body)));
    // A stream that buffers its writes could otherwise hold back the request while read_response
    // waits for the answer.
    KV_CO_TRY(co_await stream->flush());
    KV_CO_TRY_ASSIGN(FetchResponse response, co_await read_response(*stream, method == http::verb::head, body_limit));
    // The URL goes back with the response because a relative Location has to be resolved against
    // it.
    co_return std::pair{std::move(response), std::move(url)};
}

// `extra` is a plain pointer that is read again on every hop, so the map must outlive the whole
// fetch.
awaitable<Result<FetchResponse>> fetch_following_redirects(std::string url_text, http::verb method,
                                                           OutboundPtr outbound,
                                                           std::optional<std::string> dns_tag,
                                                           uint64_t redirect_limit, const utils::HeaderMap* extra) {
    KV_CO_TRY_ASSIGN(urls::url url, parse_fetch_url(url_text));
    // Without an explicit tag, the outbound's own DNS setting is used for every hop.
    if (!dns_tag) dns_tag = outbound->dns();
    for (uint64_t sent = 0;; ++sent) {
        // The limit counts redirects, not requests: with a limit of 2, three requests may be sent
        // and a third redirect fails. A limit of 0 still allows the first request.
        if (sent > redirect_limit) co_return Error("Too many HTTP redirects");
        std::vector<uint8_t> no_body;
        KV_CO_TRY_ASSIGN(auto result,
                         co_await send_http_request(url, method, outbound, std::move(no_body), dns_tag, std::nullopt, extra));
        auto& [response, sent_to] = result;
        if (!is_redirect(response.status)) co_return std::move(response);
        // These three continue as GET; other redirects, such as 307 and 308, repeat the method
        // unchanged.
        if (response.status == 301 || response.status == 302 || response.status == 303) method = http::verb::get;
        auto location = response.headers.find("location");
        if (location == response.headers.end() || !is_valid_location(location->second))
            co_return Error(fmt::format("HTTP redirect without valid Location: {}", std::string_view(sent_to.buffer())));
        KV_CO_TRY_ASSIGN(url, resolve_location(sent_to, location->second));
    }
}

awaitable<Result<FetchResponse>> fetch_with_timeout(std::chrono::steady_clock::duration limit, std::string url,
                                                    http::verb method, OutboundPtr outbound,
                                                    std::optional<std::string> dns_tag, uint64_t redirect_limit,
                                                    const utils::HeaderMap* extra) {
    auto r = co_await with_timeout(fetch_following_redirects(std::move(url), method, std::move(outbound),
                                                                    std::move(dns_tag), redirect_limit, extra),
                                          limit);
    // The outer result is empty only when the wait did not complete in time. The inner one,
    // returned below, carries the fetch's own success or error.
    if (!r) co_return Error(ErrorKind::timeout, "HTTP request timeout");
    co_return std::move(*r);
}

// The DNS tag is passed on as given, without falling back to the outbound's setting as the
// redirecting fetch does. The response body is capped at kMaxDnsMessage.
awaitable<Result<FetchResponse>> doh_request(std::string url_text, OutboundPtr outbound,
                                             std::vector<uint8_t> body, std::optional<std::string> dns_tag,
                                             const utils::HeaderMap* extra) {
    KV_CO_TRY_ASSIGN(urls::url url, parse_fetch_url(url_text));
    KV_CO_TRY_ASSIGN(auto result, co_await send_http_request(std::move(url), http::verb::post, std::move(outbound),
                                                             std::move(body), std::move(dns_tag), std::nullopt, extra,
                                                             kMaxDnsMessage));
    // Only redirects are turned into errors here; any other status, such as 500, is returned for
    // the caller to judge.
    if (is_redirect(result.first.status)) co_return Error("DoH request redirected, which is not allowed");
    co_return std::move(result.first);
}

}  // namespace korvane::proxy
