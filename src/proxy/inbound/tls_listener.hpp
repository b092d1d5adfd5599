#pragma once
// The listener of the inbounds that run TLS on every connection they accept (Trojan, AnyTLS).

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/inbound/listener.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/tls_options.hpp"
#include "proxy/tls_stream.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

// Each kind's own lines.
struct TlsListenerWords {
    std::string_view listening;     // one placeholder, the address
    std::string_view accept_error;  // one placeholder, the error
    std::string_view self_signed;   // at INFO, when `tls` names no certificate and key
};

using TlsAcceptHandler = std::function<void(AcceptedConnection, const TlsServerConfigPtr&)>;

// Binds `listen_addr`, then builds the server context once (server_tls_config: the configured
// certificate and key, or a self-signed one), which every connection handed to `on_accept`
// shares. Accept errors are logged and never end it; an error of the context does, before the
// listener is announced.
boost::asio::awaitable<Result<void>> serve_tls_listener(const SocketAddr& listen_addr, const InboundTlsOptions& tls,
                                                        std::string_view log_target, const TlsListenerWords& words,
                                                        const TlsAcceptHandler& on_accept);

}  // namespace korvane::proxy
