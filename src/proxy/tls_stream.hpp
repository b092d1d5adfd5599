#pragma once
// The one TLS transport of the system: a client or server TLS session over any stream, as a
// stream itself. A context (TlsClientConfig, TlsServerConfig) is built once per outbound,
// inbound or fetch rule and shared by every connection made with it.
//
//   auto config = build_client_tls_config(insecure, ca);           // once
//   auto name = tls_server_name(server_name, server);              // once
//   auto tls = co_await tls_connect(std::move(tcp), *config, *name); // per connection
//
//   auto config = server_tls_config(options, kLog, "No TLS cert ..."); // once per listener
//   auto tls = co_await tls_accept(std::move(tcp), *config);           // per connection
//
// Neither call sets a time limit: callers race them with with_timeout and word their own errors.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/tls_credentials.hpp"
#include "proxy/tls_options.hpp"
#include "utils/error.hpp"
#include "utils/openssl_ptr.hpp"

namespace korvane::proxy {

// An immutable OpenSSL context, shared by reference counting.
class TlsContext {
public:
    explicit TlsContext(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
    SSL_CTX* native() const { return ctx_.get(); }

private:
    SslCtxPtr ctx_;
};

struct TlsServerConfig : TlsContext {
    using TlsContext::TlsContext;
};
struct TlsClientConfig : TlsContext {
    using TlsContext::TlsContext;
};
using TlsServerConfigPtr = std::shared_ptr<const TlsServerConfig>;
using TlsClientConfigPtr = std::shared_ptr<const TlsClientConfig>;

// What a client presents and verifies: a DNS name is sent as SNI and checked against the
// certificate's names; an IP address is not sent (RFC 6066) and checked against its addresses.
struct TlsServerName {
    std::string text;
    bool is_ip = false;
    bool operator==(const TlsServerName&) const = default;
};

// No client authentication, the one chain and key, TLS 1.2 and 1.3, no ALPN. The TLS layer's
// refusal of the pair is its own text; callers add "TLS config error: {}".
Result<TlsServerConfigPtr> build_server_tls_config(const CertificateChain& chain, const PrivateKeyDer& key);

// `insecure`: every server accepted (SkipServerVerification), `ca` not read. Else `ca`: exactly
// the roots of that file. Else the system's roots. No client certificate, no ALPN.
Result<TlsClientConfigPtr> build_client_tls_config(bool insecure, const std::optional<std::string>& ca);

// `server_name`, else the host part of `server`; "invalid dns name" when it is neither a DNS
// name nor an IP address.
Result<TlsServerName> tls_server_name(const std::optional<std::string>& server_name, const TargetAddr& server);
Result<TlsServerName> tls_server_name(std::string_view text);

// A listener's server context: the configured `cert` and `key` files, or, when either is
// missing, a fresh self-signed certificate for "localhost" (announced by `self_signed_line`,
// logged at INFO under `log_target`). Errors: the loaders' own, "Failed to generate cert: {}",
// "Invalid private key: {}", "TLS config error: {}".
Result<TlsServerConfigPtr> server_tls_config(const InboundTlsOptions& options, std::string_view log_target,
                                             std::string_view self_signed_line);

// The handshake over `inner`, then the session as a stream. A failed handshake gives the TLS
// layer's reason (with the verifier's when the certificate was refused).
boost::asio::awaitable<Result<ProxyStream>> tls_connect(ProxyStream inner, const TlsClientConfig& config,
                                                        const TlsServerName& name);
boost::asio::awaitable<Result<ProxyStream>> tls_accept(ProxyStream inner, const TlsServerConfig& config);

}  // namespace korvane::proxy
