// The GnuTLS side of the endpoints: credentials and priorities, built once per endpoint.

#include <fmt/format.h>
#include <gnutls/x509.h>

#include "proxy/tls_credentials.hpp"
#include "utils/log.hpp"
#include "proxy/quic_wrap/detail.hpp"

namespace korvane::quic::detail {

namespace {

constexpr std::string_view kLog = "korvane::utils::quic_wrap";

// QUIC takes TLS 1.3 only, without the middlebox compatibility mode.
constexpr std::string_view kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";
// JLS handshakes also offer the password-derived key, always with a fresh key exchange.
constexpr std::string_view kJlsKx = ":+ECDHE-PSK";
// What a client without certificate checks announces.
constexpr std::string_view kSkipVerifySigs =
    ":-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519";

Error tls_error(std::string_view what, int rv) { return Error(std::string(what), {gnutls_strerror(rv)}); }

// Borrows the vector's bytes without copying, so the vector must outlive the datum and stay
// unresized. The const_cast only satisfies the C type; the callers here pass the datum as import
// input.
gnutls_datum_t datum(const std::vector<uint8_t>& v) {
    return {const_cast<unsigned char*>(v.data()), static_cast<unsigned>(v.size())};
}

// Parses the complete string into ctx.priority, so callers append every suffix before calling;
// later changes to the text have no effect on it.
Result<void> set_priority(TlsContext& ctx, const std::string& text) {
    const char* err = nullptr;
    if (int rv = gnutls_priority_init(&ctx.priority, text.c_str(), &err); rv != 0) return tls_error("TLS priorities", rv);
    return {};
}

// The server key of one certificate chain: the chain and the key as DER.
Result<void> set_server_key(TlsContext& ctx, const std::vector<std::vector<uint8_t>>& chain, const std::vector<uint8_t>& key,
                            bool generated) {
    // The key handle is freed by hand on each way out below, so a new early return has to free it
    // too, along with the certificates parsed so far.
    gnutls_x509_privkey_t pk = nullptr;
    gnutls_x509_privkey_init(&pk);
    auto kd = datum(key);
    int rv = gnutls_x509_privkey_import2(pk, &kd, GNUTLS_X509_FMT_DER, nullptr, 0);
    if (rv < 0) {
        gnutls_x509_privkey_deinit(pk);
        // The generated flag changes nothing but this wording; loading is the same for both
        // sources.
        if (generated) return Error(fmt::format("Invalid private key: {}", gnutls_strerror(rv)));
        return Error(std::string(gnutls_strerror(rv)));
    }
    // Holds the handles that parsed successfully and still have to be freed.
    std::vector<gnutls_x509_crt_t> certs;
    for (const auto& der : chain) {
        gnutls_x509_crt_t c = nullptr;
        gnutls_x509_crt_init(&c);
        auto cd = datum(der);
        if (int r = gnutls_x509_crt_import(c, &cd, GNUTLS_X509_FMT_DER); r < 0) {
            // The failing handle is not in certs yet, so it is freed on its own. If the second of
            // three certificates is bad, this frees the second, the loop frees the first, and the
            // third was never created.
            gnutls_x509_crt_deinit(c);
            for (auto x : certs) gnutls_x509_crt_deinit(x);
            gnutls_x509_privkey_deinit(pk);
            return Error(std::string(gnutls_strerror(r)));
        }
        certs.push_back(c);
    }
    // An empty chain becomes an error here without calling GnuTLS, and still passes through the
    // cleanup below.
    rv = certs.empty() ? GNUTLS_E_NO_CERTIFICATE_FOUND
                       : gnutls_certificate_set_x509_key(ctx.certificates, certs.data(), static_cast<int>(certs.size()), pk);
    // The handles are released on success as well as on failure, because the credentials keep
    // their own copies. The result is tested only afterwards, so both outcomes share this cleanup.
    for (auto x : certs) gnutls_x509_crt_deinit(x);
    gnutls_x509_privkey_deinit(pk);
    if (rv < 0) return Error(std::string(gnutls_strerror(rv)));
    return {};
}

// Makes a chain of one certificate for localhost and feeds it through the same import as a
// configured one. Used for JLS servers and for servers without a complete certificate and key
// pair.
Result<void> set_generated_key(TlsContext& ctx) {
    auto cred = proxy::generate_self_signed_certificate({"localhost"});
    if (!cred) return Error(fmt::format("Failed to generate cert: {}", cred.error().one_line()));
    return set_server_key(ctx, {cred->cert_der}, cred->key_der, true);
}

Result<std::vector<std::vector<uint8_t>>> read_certificates(const std::string& path) {
    return proxy::load_tls_cert(path);
}
Result<std::vector<uint8_t>> read_private_key(const std::string& path) {
    KV_TRY_ASSIGN(auto key, proxy::load_tls_key(path));
    // The DER bytes are a member of key, not a local of their own, so without std::move they would
    // be copied.
    return std::move(key.der);
}

}  // namespace

// A field may still be null when a make function returned early with an error, hence the tests.
// Sessions refer to these credentials rather than copying them, so the context must outlive every
// session that uses it.
TlsContext::~TlsContext() {
    if (certificates) gnutls_certificate_free_credentials(certificates);
    if (psk_server) gnutls_psk_free_server_credentials(psk_server);
    if (priority) gnutls_priority_deinit(priority);
}

// Picks one of three modes: JLS first, then certificate checks, then no checks. With JLS on,
// verify_certificates and ca are not consulted.
Result<std::shared_ptr<TlsContext>> make_client_tls(const QuicClientOptions& options) {
    auto ctx = std::make_shared<TlsContext>();
    ctx->server = false;
    ctx->server_name = options.server_name.value_or(std::string(kDefaultServerName));
    ctx->alpn = options.alpn.value_or(std::vector<std::string>{});
    ctx->jls = options.jls;
    if (int rv = gnutls_certificate_allocate_credentials(&ctx->certificates); rv != 0)
        return tls_error("Failed to build QUIC client TLS config", rv);
    std::string priority(kPriority);
    if (options.jls) {
        // No roots: the handshake itself proves the server.
        ctx->jls_key = jls::derive_key(options.jls_username, options.jls_password);
        // Has to follow the line that fills jls_key, since the pre-shared key is computed from it.
        ctx->jls_psk = jls::derive_psk(ctx->jls_key);
        priority += kJlsKx;
    } else if (options.verify_certificates) {
        ctx->verify = true;
        gnutls_certificate_set_x509_system_trust(ctx->certificates);
        if (options.ca) {
            auto roots = read_certificates(*options.ca);
            if (!roots) return std::move(roots).error().context(fmt::format("Failed to load CA cert from {}", *options.ca));
            for (const auto& der : *roots) {
                auto d = datum(der);
                // On success GnuTLS returns how many certificates it added, so only a negative
                // value is a failure.
                if (int rv = gnutls_certificate_set_x509_trust_mem(ctx->certificates, &d, GNUTLS_X509_FMT_DER); rv < 0)
                    return tls_error("Failed to add CA cert to root store", rv);
            }
        }
    } else {
        priority += kSkipVerifySigs;
    }
    // Runs after the branches because each mode may have extended the string.
    if (auto r = set_priority(*ctx, priority); !r) return std::move(r).error().context("Failed to build QUIC client TLS config");
    return ctx;
}

// Certificate choice has three cases: JLS uses a generated certificate and ignores configured
// paths, a full cert and key pair is loaded from disk, and anything else gets a generated one. A
// pair that fails to load ends in an error, not in the generated fallback.
Result<std::shared_ptr<TlsContext>> make_server_tls(const proxy::InboundTlsOptions& tls) {
    auto ctx = std::make_shared<TlsContext>();
    ctx->server = true;
    ctx->alpn = tls.alpn.value_or(std::vector<std::string>{});
    ctx->jls = tls.enable_jls;
    if (int rv = gnutls_certificate_allocate_credentials(&ctx->certificates); rv != 0) return tls_error("TLS credentials", rv);
    std::string priority(kPriority);
    if (tls.enable_jls) {
        KV_TRY(set_generated_key(*ctx));
        ctx->jls_key = jls::derive_key(tls.jls_username, tls.jls_password);
        ctx->jls_psk = jls::derive_psk(ctx->jls_key);
        if (int rv = gnutls_psk_allocate_server_credentials(&ctx->psk_server); rv != 0) return tls_error("TLS credentials", rv);
        // Registers a callback that GnuTLS calls during a handshake to fetch the key for the
        // identity a client offers; nothing is looked up at this point.
        gnutls_psk_set_server_credentials_function2(ctx->psk_server, jls_psk_lookup);
        // Offering the key exchange goes together with the PSK credentials allocated above, which
        // the server needs to complete it.
        priority += kJlsKx;
    } else if (tls.cert && tls.key) {
        // Both files are read before anything is installed, so a missing key leaves the
        // credentials without a certificate.
        KV_TRY_ASSIGN(auto chain, read_certificates(*tls.cert));
        KV_TRY_ASSIGN(auto key, read_private_key(*tls.key));
        KV_TRY(set_server_key(*ctx, chain, key, false));
    } else {
        // Also reached when only one of cert and key is set.
        KLOG_INFO(kLog, "No TLS cert configured for QUIC, generating default self-signed certificate");
        KV_TRY(set_generated_key(*ctx));
    }
    KV_TRY(set_priority(*ctx, priority));
    return ctx;
}

}  // namespace korvane::quic::detail
