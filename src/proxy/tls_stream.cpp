#include "proxy/tls_stream.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "utils/log.hpp"
#include "utils/openssl_ptr.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Debian's ca-certificates bundle: the system's roots, unless SSL_CERT_FILE points elsewhere, as
// for other OpenSSL programs.
constexpr const char* kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// The ring buffers between OpenSSL and the transport, one per direction: a whole record of
// 16 KiB and its framing fits in each, so a record never needs two rounds.
constexpr size_t kRingSize = 17 * 1024 + 512;
// The most plaintext one record carries.
constexpr size_t kMaxRecordPlain = 16 * 1024;

using SslPtr = OpensslPtr<SSL, SSL_free>;
using BioPtr = OpensslPtr<BIO, BIO_free_all>;
using X509Ptr = OpensslPtr<X509, X509_free>;
using StorePtr = OpensslPtr<X509_STORE, X509_STORE_free>;
using PkeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;

Error tls_error() { return Error(openssl_error_text()); }

// The system's roots are loaded once per file and the verifying context built on them is shared
// by every client that trusts them: parsing the whole bundle costs more than a handshake.
Result<SslCtxPtr> new_context(const SSL_METHOD* method);

Result<TlsClientConfigPtr> system_roots_config() {
    static std::mutex mutex;
    static std::string loaded_from;
    static TlsClientConfigPtr config;
    const char* env = std::getenv("SSL_CERT_FILE");
    std::string path = env && *env ? env : kSystemRootsFile;
    std::lock_guard lock(mutex);
    if (config && path == loaded_from) return config;
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1)
        return Error(fmt::format("Failed to load the system's root certificates from {}: {}", path,
                                 openssl_error_text()));
    KV_TRY_ASSIGN(SslCtxPtr ctx, new_context(TLS_client_method()));
    SSL_CTX_set_cert_store(ctx.get(), store.release());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    config = std::make_shared<const TlsClientConfig>(std::move(ctx));
    loaded_from = path;
    return config;
}

bool is_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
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

Result<X509Ptr> certificate_of(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return tls_error();
    return cert;
}

// PKCS#1, PKCS#8 and SEC1 alike.
Result<PkeyPtr> private_key_of(const PrivateKeyDer& key) {
    const unsigned char* p = key.der.data();
    PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size())));
    if (!pkey) return tls_error();
    return pkey;
}

// What both sides set: TLS 1.2 and 1.3, no renegotiation, and record buffers that an idle
// connection gives back.
Result<SslCtxPtr> new_context(const SSL_METHOD* method) {
    SslCtxPtr ctx(SSL_CTX_new(method));
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION)) return tls_error();
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// The reason of a failed handshake, with the verifier's word when the certificate was refused.
std::string handshake_failure(SSL* ssl) {
    long verify = SSL_get_verify_result(ssl);
    std::string text = openssl_error_text();
    if (verify != X509_V_OK) return fmt::format("{} ({})", text, X509_verify_cert_error_string(verify));
    return text;
}

// A TLS session over any stream. OpenSSL works on a BIO pair and this class moves the records
// between the pair and the stream: reads go straight into the pair's ring and writes leave
// from it, so no record is copied on the way.
//
// The relay reads in one task and writes in another, so both may touch the session in turn
// (never at once: both run on the connection's strand). Records leave through one drainer at a
// time; a reader that finds the writer draining leaves its records to it, and a writer that
// finds the reader draining waits for it, so that bytes stay in order and a shutdown never
// overtakes them.
class TlsStream final : public HintedStream {
public:
    static Result<std::unique_ptr<TlsStream>> create(ProxyStream inner, SSL_CTX* ctx) {
        SslPtr ssl(SSL_new(ctx));
        if (!ssl) return tls_error();
        BIO* internal = nullptr;
        BIO* network = nullptr;
        if (BIO_new_bio_pair(&internal, kRingSize, &network, kRingSize) != 1) return tls_error();
        BioPtr ours(network);
        SSL_set_bio(ssl.get(), internal, internal);
        return std::unique_ptr<TlsStream>(new TlsStream(std::move(inner), std::move(ssl), std::move(ours)));
    }

    SSL* ssl() { return ssl_.get(); }

    awaitable<Result<void>> handshake() {
        for (;;) {
            ERR_clear_error();
            int r = SSL_do_handshake(ssl_.get());
            int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
            if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                co_return Error(handshake_failure(ssl_.get()));
            KV_CO_TRY(co_await send_pending(true));
            if (err == SSL_ERROR_NONE) co_return Result<void>{};
            if (err == SSL_ERROR_WANT_READ) {
                KV_CO_TRY_ASSIGN(size_t got, co_await receive());
                if (got == 0)
                    co_return Error(ErrorKind::end_of_stream, "TLS handshake: " + std::string(kUnexpectedEof));
            }
        }
    }

    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        if (buf.size() == 0) co_return size_t{0};
        for (;;) {
            ERR_clear_error();
            size_t n = 0;
            int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
            if (r == 1) co_return n + decrypted(buf + n);
            int err = SSL_get_error(ssl_.get(), r);
            if (err == SSL_ERROR_ZERO_RETURN) co_return size_t{0};
            if (err == SSL_ERROR_WANT_WRITE) {
                KV_CO_TRY(co_await send_pending(true));
                continue;
            }
            if (err != SSL_ERROR_WANT_READ) co_return tls_error();
            // Whatever reading produced (an answer to a key update) goes out before we wait.
            KV_CO_TRY(co_await send_pending(false));
            KV_CO_TRY_ASSIGN(size_t got, co_await receive());
            // A peer that closes without close_notify ends the stream here: the protocols on top
            // tell a complete message from a cut one, as they must over plain TCP.
            if (got == 0) co_return size_t{0};
        }
    }

    // Records the transport has received already, as many as fit; none when a read would wait.
    std::optional<Result<size_t>> read_waiting(asio::mutable_buffer buf) override {
        auto* out = static_cast<uint8_t*>(buf.data());
        size_t n = 0;
        bool short_pull = false;  // the transport gave less than it was offered: it has no more now
        // Each round takes in at most a ring of the transport's bytes: bounded, it still ends with
        // the transport's bytes or with the caller's room.
        for (int round = 0; round < 64 && n < buf.size(); ++round) {
            ERR_clear_error();
            size_t one = 0;
            if (SSL_read_ex(ssl_.get(), out + n, buf.size() - n, &one) == 1) {
                n += one;
                continue;
            }
            int err = SSL_get_error(ssl_.get(), 0);
            if (err == SSL_ERROR_ZERO_RETURN && n == 0) return Result<size_t>(size_t{0});
            if (err == SSL_ERROR_SSL && n == 0) return Result<size_t>(tls_error());
            ERR_clear_error();
            // Anything else a read handles, once what is here has been handed out. At the
            // transport's end or failure a wait ends at once, and the read after it tells.
            if (err != SSL_ERROR_WANT_READ || short_pull) break;
            char* p = nullptr;
            int space = BIO_nwrite0(network_.get(), &p);
            if (space <= 0) break;
            auto got = inner_->read_waiting(asio::buffer(p, static_cast<size_t>(space)));
            if (!got || !*got || **got == 0) break;
            short_pull = **got < static_cast<size_t>(space);
            BIO_nwrite(network_.get(), &p, static_cast<int>(**got));
        }
        if (n == 0) return std::nullopt;
        return Result<size_t>(n);
    }

    // The transport's bytes wait in the session's own ring, until a record is whole.
    awaitable<Result<bool>> wait_readable() override {
        for (;;) {
            ERR_clear_error();
            uint8_t byte = 0;
            size_t n = 0;
            if (SSL_peek_ex(ssl_.get(), &byte, 1, &n) == 1) co_return true;
            int err = SSL_get_error(ssl_.get(), 0);
            ERR_clear_error();
            // The end, a failure or a write to make: the read tells or makes it.
            if (err != SSL_ERROR_WANT_READ) co_return true;
            // Whatever reading produced (an answer to a key update) goes out before we wait.
            KV_CO_TRY(co_await send_pending(false));
            KV_CO_TRY_ASSIGN(size_t got, co_await receive());
            if (got == 0) co_return true;
        }
    }

    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override { return write_records(buf, false); }
    awaitable<Result<size_t>> write_some_more(asio::const_buffer buf) override { return write_records(buf, true); }

    // The slices leave in one record: a protocol header and its first payload go out together.
    awaitable<Result<size_t>> write_vectored(std::span<const asio::const_buffer> bufs) override {
        size_t total = 0;
        size_t non_empty = 0;
        for (const auto& b : bufs) {
            total += b.size();
            non_empty += b.size() != 0;
        }
        if (non_empty <= 1) co_return co_await AsyncStream::write_vectored(bufs);
        std::vector<uint8_t> joined;
        joined.reserve(std::min(total, kMaxRecordPlain));
        for (const auto& b : bufs) {
            size_t take = std::min(b.size(), kMaxRecordPlain - joined.size());
            auto* p = static_cast<const uint8_t*>(b.data());
            joined.insert(joined.end(), p, p + take);
            if (joined.size() == kMaxRecordPlain) break;
        }
        auto written = co_await write_some(asio::buffer(joined));
        co_return written;
    }
    bool is_write_vectored() const override { return true; }

    awaitable<Result<void>> flush() override {
        KV_CO_TRY(co_await send_pending(true));
        auto flushed = co_await inner_->flush();
        co_return flushed;
    }

    awaitable<Result<void>> shutdown() override {
        ERR_clear_error();
        if (SSL_shutdown(ssl_.get()) < 0 && SSL_get_error(ssl_.get(), -1) == SSL_ERROR_WANT_WRITE) {
            KV_CO_TRY(co_await send_pending(true));
            SSL_shutdown(ssl_.get());
        }
        ERR_clear_error();
        KV_CO_TRY(co_await send_pending(true));
        auto shut = co_await inner_->shutdown();
        co_return shut;
    }

    void close_with_reset() override { inner_->close_with_reset(); }

    size_t buffered() const override { return static_cast<size_t>(SSL_pending(ssl_.get())); }

    // Whatever waits is handed to the session now. Records of the handshake that come after it
    // (a TLS 1.3 server's session tickets) are taken and leave the session as good as it was;
    // data, a close_notify, an alert or a broken record make it unusable, as does a transport
    // that has ended or failed.
    bool idle_usable() override {
        if (SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(network_.get()) > 0) return false;
        for (int round = 0; round < 64; ++round) {
            ERR_clear_error();
            uint8_t byte = 0;
            size_t n = 0;
            if (SSL_read_ex(ssl_.get(), &byte, 1, &n) == 1) return false;
            if (SSL_get_error(ssl_.get(), 0) != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                return false;
            }
            // Reading may have made an answer (to a key update) that no write would send now.
            if (BIO_ctrl_pending(network_.get()) > 0) return false;
            char* p = nullptr;
            int space = BIO_nwrite0(network_.get(), &p);
            if (space <= 0) return false;
            auto got = inner_->read_waiting(asio::buffer(p, static_cast<size_t>(space)));
            if (!got) return true;
            if (!*got || **got == 0) return false;
            BIO_nwrite(network_.get(), &p, static_cast<int>(**got));
        }
        return false;
    }

private:
    TlsStream(ProxyStream inner, SslPtr ssl, BioPtr network)
        : inner_(std::move(inner)), ssl_(std::move(ssl)), network_(std::move(network)) {}

    // More records that are complete in the ring already, as many as `buf` holds: a busy reader
    // takes several in one read, without touching the transport.
    size_t decrypted(asio::mutable_buffer buf) {
        size_t n = 0;
        while (n < buf.size()) {
            ERR_clear_error();
            size_t one = 0;
            if (SSL_read_ex(ssl_.get(), static_cast<uint8_t*>(buf.data()) + n, buf.size() - n, &one) != 1) {
                ERR_clear_error();
                break;
            }
            n += one;
        }
        return n;
    }

    // All of `buf`, a record at a time. Every record but the last, and the last too when the
    // caller has more right behind (`more`), leaves with the transport's hint, so that records
    // share segments instead of each ending in a part one.
    awaitable<Result<size_t>> write_records(asio::const_buffer buf, bool more) {
        const auto* p = static_cast<const uint8_t*>(buf.data());
        size_t done = 0;
        while (done < buf.size()) {
            size_t len = std::min(buf.size() - done, kMaxRecordPlain);
            size_t n = 0;
            for (;;) {
                ERR_clear_error();
                int r = SSL_write_ex(ssl_.get(), p + done, len, &n);
                if (r == 1) break;
                if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_WRITE) co_return tls_error();
                KV_CO_TRY(co_await send_pending(true, true));
            }
            done += n;
            KV_CO_TRY(co_await send_pending(true, more || done < buf.size()));
        }
        co_return done;
    }

    // Sends every record the session has produced, the last with the transport's hint when
    // `more`. With `wait`, a drain already under way in the other task is waited for and this
    // one goes on after it; without, it is left to finish.
    awaitable<Result<void>> send_pending(bool wait, bool more = false) {
        if (draining_) {
            if (!wait) co_return Result<void>{};
            KV_CO_TRY(co_await drained());
        }
        struct Draining {
            TlsStream& s;
            explicit Draining(TlsStream& s) : s(s) { s.draining_ = true; }
            ~Draining() {
                s.draining_ = false;
                if (s.drain_waiter_) s.drain_waiter_->cancel();
            }
        } draining(*this);
        for (;;) {
            char* p = nullptr;
            int n = BIO_nread0(network_.get(), &p);
            if (n <= 0) break;
            // The ring may hand its bytes out in two pieces: the first has the second behind it.
            bool rest = static_cast<size_t>(n) < BIO_ctrl_pending(network_.get());
            auto w = co_await write_some_hinted(*inner_, asio::buffer(p, static_cast<size_t>(n)), more || rest);
            if (!w) co_return std::move(w).error();
            if (*w == 0) co_return Error(std::string(kWriteZero));
            BIO_nread(network_.get(), &p, static_cast<int>(*w));
        }
        co_return Result<void>{};
    }

    awaitable<Result<void>> drained() {
        while (draining_) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
            drain_waiter_ = &timer;
            co_await timer.async_wait(kTuple);
            drain_waiter_ = nullptr;
            // Woken by our own cancellation rather than by the drainer.
            if (draining_) co_return io_error(asio::error::operation_aborted);
        }
        co_return Result<void>{};
    }

    // Hands the next bytes of the transport to the session; 0 at its end.
    awaitable<Result<size_t>> receive() {
        char* p = nullptr;
        int space = BIO_nwrite0(network_.get(), &p);
        if (space <= 0) co_return Error("TLS input buffer full");
        KV_CO_TRY_ASSIGN(size_t n, co_await inner_->read_some(asio::buffer(p, static_cast<size_t>(space))));
        if (n > 0) BIO_nwrite(network_.get(), &p, static_cast<int>(n));
        co_return n;
    }

    ProxyStream inner_;
    SslPtr ssl_;
    // Our end of the pair, freed before the session that owns the other.
    BioPtr network_;
    bool draining_ = false;
    asio::steady_timer* drain_waiter_ = nullptr;
};

awaitable<Result<ProxyStream>> run_handshake(Result<std::unique_ptr<TlsStream>> created) {
    if (!created) co_return std::move(created).error();
    std::unique_ptr<TlsStream> stream = std::move(created).value();
    KV_CO_TRY(co_await stream->handshake());
    co_return ProxyStream(std::move(stream));
}

}  // namespace

Result<TlsServerConfigPtr> build_server_tls_config(const CertificateChain& chain, const PrivateKeyDer& key) {
    if (chain.empty()) return Error("no server certificate in the chain");
    KV_TRY_ASSIGN(SslCtxPtr ctx, new_context(TLS_server_method()));
    for (size_t i = 0; i < chain.size(); ++i) {
        KV_TRY_ASSIGN(X509Ptr cert, certificate_of(chain[i]));
        int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get()) : SSL_CTX_add1_chain_cert(ctx.get(), cert.get());
        if (ok != 1) return tls_error();
    }
    KV_TRY_ASSIGN(PkeyPtr pkey, private_key_of(key));
    if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
        return tls_error();
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return std::make_shared<const TlsServerConfig>(std::move(ctx));
}

Result<TlsClientConfigPtr> build_client_tls_config(bool insecure, const std::optional<std::string>& ca) {
    if (!insecure && !ca) return system_roots_config();
    KV_TRY_ASSIGN(SslCtxPtr ctx, new_context(TLS_client_method()));
    if (insecure) {
        KV_TRY(apply_skip_server_verification(ctx.get()));
    } else {
        KV_TRY_ASSIGN(CertificateChain roots, load_ca_certificates(*ca));
        StorePtr store(X509_STORE_new());
        if (!store) return tls_error();
        for (const auto& der : roots) {
            KV_TRY_ASSIGN(X509Ptr cert, certificate_of(der));
            if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return tls_error();
        }
        // Every certificate of the file is trusted, an intermediate too: a chain may end there.
        if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) return tls_error();
        SSL_CTX_set_cert_store(ctx.get(), store.release());
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
    return std::make_shared<const TlsClientConfig>(std::move(ctx));
}

Result<TlsServerName> tls_server_name(std::string_view text) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(text, ec);
    if (!ec) return TlsServerName{ip.to_string(), true};
    if (!is_dns_name(text)) return Error("invalid dns name");
    return TlsServerName{std::string(text), false};
}

Result<TlsServerName> tls_server_name(const std::optional<std::string>& server_name, const TargetAddr& server) {
    if (server_name) return tls_server_name(*server_name);
    return tls_server_name(server.host());
}

Result<TlsServerConfigPtr> server_tls_config(const InboundTlsOptions& options, std::string_view log_target,
                                             std::string_view self_signed_line) {
    if (!options.cert || !options.key) {
        KLOG_INFO(log_target, "{}", self_signed_line);
        auto generated = generate_self_signed_certificate({"localhost"});
        if (!generated) return Error(fmt::format("Failed to generate cert: {}", generated.error().one_line()));
        PrivateKeyDer key{std::move(generated->key_der)};
        if (auto parsed = private_key_of(key); !parsed)
            return Error(fmt::format("Invalid private key: {}", parsed.error().one_line()));
        auto config = build_server_tls_config({std::move(generated->cert_der)}, key);
        if (!config) return Error(fmt::format("TLS config error: {}", config.error().one_line()));
        return config;
    }
    KV_TRY_ASSIGN(CertificateChain chain, load_tls_cert(*options.cert));
    KV_TRY_ASSIGN(PrivateKeyDer key, load_tls_key(*options.key));
    auto config = build_server_tls_config(chain, key);
    if (!config) return Error(fmt::format("TLS config error: {}", config.error().one_line()));
    return config;
}

awaitable<Result<ProxyStream>> tls_connect(ProxyStream inner, const TlsClientConfig& config,
                                           const TlsServerName& name) {
    auto created = TlsStream::create(std::move(inner), config.native());
    if (created) {
        SSL* ssl = created.value()->ssl();
        if (name.is_ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, name.text.c_str());
            SSL_set1_host(ssl, name.text.c_str());
        }
        SSL_set_connect_state(ssl);
    }
    auto stream = co_await run_handshake(std::move(created));
    co_return stream;
}

awaitable<Result<ProxyStream>> tls_accept(ProxyStream inner, const TlsServerConfig& config) {
    auto created = TlsStream::create(std::move(inner), config.native());
    if (created) SSL_set_accept_state(created.value()->ssl());
    auto stream = co_await run_handshake(std::move(created));
    co_return stream;
}

}  // namespace korvane::proxy
