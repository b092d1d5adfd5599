/*
 * Sends HTTP requests through a proxy outbound and reads each response whole into memory. One
 * request builds its head from the URL, looks the host up, connects, wraps the stream in TLS when
 * the scheme asks for it, writes, and parses the answer. On top of that sit a loop that follows
 * redirects, a variant with a time limit, and a POST that refuses redirects. The lookup hook must
 * be installed before the first request; it and the cached web roots are shared by all requests.
 */
#include "utils/http_outbound.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "proxy/target_addr.hpp"
#include "proxy/timeout.hpp"
#include "proxy/tls_credentials.hpp"
#include "utils/log.hpp"
#include "utils/openssl_ptr.hpp"

namespace korvane::utils {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::utils::http_outbound";
// Debian's ca-certificates bundle: the public web roots.
constexpr const char* kWebRootsFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr size_t kReadChunk = 16 * 1024;

// Null until install_host_lookup stores a hook; atomic because requests may read it from other
// threads.
std::atomic<HostLookup> g_lookup{nullptr};

awaitable<Result<std::vector<asio::ip::address>>> lookup_host(std::string host, std::optional<std::string> dns_tag,
                                                              proxy::OutboundPtr outbound) {
    // Without a hook every request fails, even one to an IP literal, because literals go through
    // the lookup too.
    if (auto lookup = g_lookup.load()) co_return co_await lookup(std::move(host), std::move(dns_tag), std::move(outbound));
    co_return Error(fmt::format("can not find dns: {}", dns_tag.value_or("default_server")));
}

using SslCtxPtr = OpensslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpensslPtr<SSL, SSL_free>;

// Loaded once per file, handed out with a reference of its own: every request gets a fresh TLS context, but parsing the whole bundle
// each time would cost more than the handshake. SSL_CERT_FILE points elsewhere, as for other
// OpenSSL programs.
Result<X509_STORE*> web_roots_ref() {
    // The mutex guards the cached store and its path together. It stays locked during a load, so
    // requests that start at the same time parse the bundle once.
    static std::mutex mutex;
    static std::string loaded_from;
    static X509_STORE* store = nullptr;
    const char* env = std::getenv("SSL_CERT_FILE");
    std::string path = env && *env ? env : kWebRootsFile;
    std::lock_guard lock(mutex);
    // A changed SSL_CERT_FILE causes a reload. The cache is replaced only after the new file has
    // loaded, so a failed load fails this call but leaves the previous store in place.
    if (!store || path != loaded_from) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh || X509_STORE_load_file(fresh, path.c_str()) != 1) {
            X509_STORE_free(fresh);
            return Error(fmt::format("Failed to load web roots from {}: {}", path, proxy::openssl_error_text()));
        }
        // Contexts still using the old store hold their own references, so this drops only the
        // cache's.
        X509_STORE_free(store);
        store = fresh;
        loaded_from = path;
    }
    // The caller owns this extra reference and must hand it to a context or free it.
    X509_STORE_up_ref(store);
    return store;
}

// Accepts names of up to 253 characters with labels of 1 to 63, after dropping one trailing dot.
// Underscores pass, since DNS names in use contain them.
bool is_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    // The bound includes the end so that an empty last label is seen: "a.." loses one dot, and
    // "a." then gives the labels "a" and "", which is refused.
    while (start <= name.size()) {
        size_t end = std::min(name.find('.', start), name.size());
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        start = end + 1;
    }
    return true;
}

// The reason of a failed handshake, with the verifier's word when the certificate was refused.
std::string tls_failure(SSL* ssl) {
    // The verify result is kept in the SSL object, apart from the error queue that supplies the
    // general text.
    long verify = SSL_get_verify_result(ssl);
    std::string text = proxy::openssl_error_text();
    if (verify != X509_V_OK) return fmt::format("{} ({})", text, X509_verify_cert_error_string(verify));
    return text;
}

// TLS over any stream: OpenSSL works on memory buffers and this class carries the records
// between them and the stream. One task at a time uses it.
class TlsClientStream final : public proxy::AsyncStream {
public:
    // "invalid dns name" when `host` is neither a DNS name nor an IP address.
    static awaitable<Result<proxy::ProxyStream>> connect(proxy::ProxyStream inner, std::string host) {
        boost::system::error_code ec;
        // URL hosts keep the brackets of an IPv6 literal: "[::1]" becomes "::1" here so that it
        // parses as an address.
        std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
        auto ip = asio::ip::make_address(bare, ec);
        // From here on `ec` tells a DNS name (set) from an IP address (clear). It is read again
        // below, so nothing in between may reuse it.
        if (ec && !is_dns_name(host)) co_return Error("invalid dns name");
        KV_CO_TRY_ASSIGN(X509_STORE * roots, web_roots_ref());

        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        if (!ctx) {
            // Until the context takes the roots, the reference must be freed by hand.
            X509_STORE_free(roots);
            co_return Error(proxy::openssl_error_text());
        }
        // The context takes over the reference here, so later exits release the store along with
        // `ctx`.
        SSL_CTX_set_cert_store(ctx.get(), roots);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SslPtr ssl(SSL_new(ctx.get()));
        if (!ssl) co_return Error(proxy::openssl_error_text());
        // A DNS name is sent as SNI and checked against the certificate's names. An IP address is
        // checked against its address entries and sends no SNI, which carries only DNS names.
        if (ec) {
            SSL_set_tlsext_host_name(ssl.get(), host.c_str());
            SSL_set1_host(ssl.get(), host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), ip.to_string().c_str());
        }
        // An empty memory BIO reports "retry" and not end of file, which is how OpenSSL comes to
        // ask for more input with WANT_READ. SSL_set_bio takes ownership of both.
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl.get(), in, out);
        SSL_set_connect_state(ssl.get());

        auto stream = std::unique_ptr<TlsClientStream>(new TlsClientStream(std::move(inner), std::move(ssl)));
        // The stream is handed out only once the handshake, and with it the certificate check, has
        // succeeded.
        KV_CO_TRY(co_await stream->handshake());
        co_return proxy::ProxyStream(std::move(stream));
    }

    // Asks OpenSSL first and the network second: one received chunk can hold several records, and
    // waiting for new bytes while decrypted ones are ready could block for good.
    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so an entry left by another
            // connection would turn a plain WANT_READ into a failure.
            ERR_clear_error();
            size_t n = 0;
            int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
            if (r == 1) co_return n;
            int err = SSL_get_error(ssl_.get(), r);
            // The peer sent close_notify: an orderly end of the stream.
            if (err == SSL_ERROR_ZERO_RETURN) co_return size_t{0};
            if (err != SSL_ERROR_WANT_READ) co_return Error(proxy::openssl_error_text());
            // Reading can make OpenSSL produce records of its own, such as the reply to a key
            // update, and the peer may wait for them.
            KV_CO_TRY(co_await send_pending());
            KV_CO_TRY_ASSIGN(size_t got, co_await receive());
            // A server that closes without close_notify ends the stream here; the HTTP framing
            // tells a complete response from a cut one.
            if (got == 0) co_return size_t{0};
        }
    }

    // The memory BIO grows as needed, so OpenSSL takes the whole buffer in one call and the
    // records then go to the stream. An empty buffer skips the call and yields 0.
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        ERR_clear_error();
        size_t n = 0;
        if (buf.size() > 0 && SSL_write_ex(ssl_.get(), buf.data(), buf.size(), &n) != 1)
            co_return Error(proxy::openssl_error_text());
        KV_CO_TRY(co_await send_pending());
        co_return n;
    }

    awaitable<Result<void>> flush() override { co_return co_await inner_->flush(); }

    awaitable<Result<void>> shutdown() override {
        // Only queues our close_notify; send_pending carries it out, and the peer's is not
        // awaited.
        SSL_shutdown(ssl_.get());
        KV_CO_TRY(co_await send_pending());
        co_return co_await inner_->shutdown();
    }

private:
    TlsClientStream(proxy::ProxyStream inner, SslPtr ssl) : inner_(std::move(inner)), ssl_(std::move(ssl)) {}

    awaitable<Result<void>> handshake() {
        for (;;) {
            ERR_clear_error();
            int r = SSL_do_handshake(ssl_.get());
            // SSL_get_error must directly follow the call it explains, before other OpenSSL calls
            // disturb the error queue.
            int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
            if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) co_return Error(tls_failure(ssl_.get()));
            // Sent even when the handshake has just finished: the last step leaves our closing
            // message in the BIO, and the server would wait for it.
            KV_CO_TRY(co_await send_pending());
            if (r == 1) co_return Result<void>{};
            KV_CO_TRY_ASSIGN(size_t got, co_await receive());
            if (got == 0) co_return Error("TLS handshake: unexpected end of file");
        }
    }

    // Writes out every record OpenSSL has produced.
    awaitable<Result<void>> send_pending() {
        BIO* out = SSL_get_wbio(ssl_.get());
        // The pending output may exceed one chunk, so it goes out in pieces, in order.
        while (BIO_ctrl_pending(out) > 0) {
            int n = BIO_read(out, chunk_.data(), static_cast<int>(chunk_.size()));
            if (n <= 0) break;
            KV_CO_TRY(co_await proxy::write_all(*inner_, asio::buffer(chunk_.data(), static_cast<size_t>(n))));
        }
        co_return Result<void>{};
    }

    // Hands the next bytes from the stream to OpenSSL; 0 at the end of the stream.
    awaitable<Result<size_t>> receive() {
        KV_CO_TRY_ASSIGN(size_t n, co_await inner_->read_some(asio::buffer(chunk_)));
        if (n > 0) BIO_write(SSL_get_rbio(ssl_.get()), chunk_.data(), static_cast<int>(n));
        co_return n;
    }

    proxy::ProxyStream inner_;
    SslPtr ssl_;
    // Holds encrypted bytes in both directions. send_pending and receive each finish with it
    // before returning, so a read and a write must not overlap.
    std::array<uint8_t, kReadChunk> chunk_{};
};

Error parse_failure(const boost::beast::error_code& ec) {
    // The limit is in bytes; the shift by 20 turns it into whole MiB for the message.
    if (ec == http::error::body_limit)
        return Error(fmt::format("HTTP response body exceeds the limit of {} MiB", kMaxFetchBody >> 20));
    return Error(ec.message());
}

// Reads one final response; interim 1xx answers other than 101 are skipped.
awaitable<Result<FetchResponse>> read_response(proxy::AsyncStream& stream, bool head_request) {
    // Outlives the parser of each round: the final response may arrive in the same read as an
    // interim one, and those bytes must not be lost.
    boost::beast::flat_buffer buf;
    for (;;) {
        http::response_parser<http::vector_body<uint8_t>> parser;
        parser.body_limit(kMaxFetchBody);
        // Without eager, the parser stops after the header and leaves the body for later calls.
        parser.eager(true);
        // An answer to HEAD may carry a Content-Length but has no body, so the parser would wait
        // for bytes that never come.
        parser.skip(head_request);
        bool need_more = buf.size() == 0;
        while (!parser.is_done()) {
            if (need_more) {
                KV_CO_TRY_ASSIGN(size_t n, co_await stream.read_some(buf.prepare(kReadChunk)));
                if (n == 0) {
                    boost::beast::error_code ec;
                    // A body without a length ends when the connection closes, so this completes
                    // it. One shorter than its Content-Length gives an error instead.
                    parser.put_eof(ec);
                    if (ec) co_return parse_failure(ec);
                    break;
                }
                buf.commit(n);
            }
            boost::beast::error_code ec;
            size_t used = parser.put(buf.data(), ec);
            buf.consume(used);
            if (ec && ec != http::error::need_more) co_return parse_failure(ec);
            // An incomplete header line stays in `buf`, and the next read adds to it. Testing
            // `used == 0` keeps the loop from offering the same bytes forever.
            need_more = ec == http::error::need_more || used == 0 || buf.size() == 0;
        }
        auto& msg = parser.get();
        unsigned status = msg.result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        FetchResponse out;
        out.status = static_cast<uint16_t>(status);
        for (const auto& field : msg) {
            std::string name(field.name_string());
            // Lower case lets lookups such as "location" match whatever spelling the server used.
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

// Makes one request on a connection of its own and follows no redirect. The URL comes back with
// the response so that the caller can resolve a Location against it.
awaitable<Result<std::pair<FetchResponse, urls::url>>> send_http_request(
    urls::url url, http::verb method, proxy::OutboundPtr outbound, std::vector<uint8_t> body,
    std::optional<std::string> dns_tag, std::optional<std::string> user_agent, const HeaderMap* extra) {
    KLOG_DEBUG(kLog, "sending http request to {} via {}", std::string_view(url.buffer()), outbound->tag());
    // The target and the head are built before any lookup or connect, so a bad URL or a refused
    // header costs no traffic.
    KV_CO_TRY_ASSIGN(FetchTarget target, fetch_target(url));
    KV_CO_TRY_ASSIGN(std::string request_head,
                     build_request_head(http::to_string(method), target,
                                        user_agent.value_or(std::string(kDefaultUserAgent)), body.size(), extra));

    // An IPv6 literal goes to the lookup without its brackets, so it comes back as itself.
    std::string lookup_name = target.host;
    if (lookup_name.size() > 2 && lookup_name.front() == '[') lookup_name = lookup_name.substr(1, lookup_name.size() - 2);
    KV_CO_TRY_ASSIGN(auto addresses, co_await lookup_host(std::move(lookup_name), std::move(dns_tag), outbound));
    if (addresses.empty()) co_return Error("DNS lookup returned no results");

    // Only the first address is tried, so the order of the lookup's results decides where the
    // request goes.
    auto connected = co_await outbound->connect(proxy::TargetAddr::socket(addresses.front(), target.port));
    if (!connected) co_return std::move(connected).error().context("http connect_stream");
    proxy::ProxyStream stream = std::move(connected).value();
    if (target.tls) {
        // The TLS stream takes ownership of the plain one and replaces it, so the code below
        // writes the same way for both schemes.
        KV_CO_TRY_ASSIGN(stream, co_await TlsClientStream::connect(std::move(stream), target.host));
    }

    KV_CO_TRY(co_await proxy::write_all(*stream, asio::buffer(request_head)));
    if (!body.empty()) KV_CO_TRY(co_await proxy::write_all(*stream, asio::buffer(body)));
    KV_CO_TRY(co_await stream->flush());
    KV_CO_TRY_ASSIGN(FetchResponse response, co_await read_response(*stream, method == http::verb::head));
    co_return std::pair{std::move(response), std::move(url)};
}

awaitable<Result<FetchResponse>> fetch_following_redirects(std::string url_text, http::verb method,
                                                           proxy::OutboundPtr outbound,
                                                           std::optional<std::string> dns_tag,
                                                           uint64_t redirect_limit, const HeaderMap* extra) {
    KV_CO_TRY_ASSIGN(urls::url url, parse_fetch_url(url_text));
    // Without a tag from the caller the outbound's own is used, for every hop alike.
    if (!dns_tag) dns_tag = outbound->dns();
    // The limit counts redirects, not requests: with a limit of 2 the requests numbered 0, 1 and 2
    // go out, and a third redirect is an error.
    for (uint64_t sent = 0;; ++sent) {
        if (sent > redirect_limit) co_return Error("Too many HTTP redirects");
        KV_CO_TRY_ASSIGN(auto result, co_await send_http_request(url, method, outbound, {}, dns_tag, std::nullopt, extra));
        auto& [response, sent_to] = result;
        if (!is_redirect(response.status)) co_return std::move(response);
        // 301, 302 and 303 continue as GET; other redirects, such as 307 and 308, keep the method.
        if (response.status == 301 || response.status == 302 || response.status == 303) method = http::verb::get;
        auto location = response.headers.find("location");
        if (location == response.headers.end() || !is_valid_location(location->second))
            co_return Error(fmt::format("HTTP redirect without valid Location: {}", std::string_view(sent_to.buffer())));
        // A relative Location such as "/new" takes its scheme and host from the URL just
        // requested, not from the first one.
        KV_CO_TRY_ASSIGN(url, resolve_location(sent_to, location->second));
    }
}

awaitable<Result<FetchResponse>> fetch_with_timeout(std::chrono::steady_clock::duration limit, std::string url,
                                                    http::verb method, proxy::OutboundPtr outbound,
                                                    std::optional<std::string> dns_tag, uint64_t redirect_limit,
                                                    const HeaderMap* extra) {
    // The limit covers the whole chain of redirects, not each hop.
    auto r = co_await proxy::with_timeout(fetch_following_redirects(std::move(url), method, std::move(outbound),
                                                                    std::move(dns_tag), redirect_limit, extra),
                                          limit);
    // An empty outer result means the time ran out; errors of the fetch itself are inside `*r`.
    if (!r) co_return Error(ErrorKind::timeout, "HTTP request timeout");
    co_return std::move(*r);
}

// Sends `body` as a POST and sets no time limit of its own. A 3xx answer is turned into an error,
// so the query is never repeated at another URL.
awaitable<Result<FetchResponse>> doh_request(std::string url_text, proxy::OutboundPtr outbound,
                                             std::vector<uint8_t> body, std::optional<std::string> dns_tag,
                                             const HeaderMap* extra) {
    KV_CO_TRY_ASSIGN(urls::url url, parse_fetch_url(url_text));
    KV_CO_TRY_ASSIGN(auto result, co_await send_http_request(std::move(url), http::verb::post, std::move(outbound),
                                                             std::move(body), std::move(dns_tag), std::nullopt, extra));
    if (is_redirect(result.first.status)) co_return Error("DoH request redirected, which is not allowed");
    co_return std::move(result.first);
}

}  // namespace korvane::utils
