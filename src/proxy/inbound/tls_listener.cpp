/*
 * Runs the shared accept loop for TLS inbounds, adding one server context that is built after the
 * bind and passed along with each accepted connection.
 */
#include "proxy/inbound/tls_listener.hpp"

#include <utility>

namespace korvane::proxy {

boost::asio::awaitable<Result<void>> serve_tls_listener(const SocketAddr& listen_addr, const InboundTlsOptions& tls,
                                                        std::string_view log_target, const TlsListenerWords& words,
                                                        const TlsAcceptHandler& on_accept) {
    InboundSettings settings;
    settings.listen_addr = listen_addr;
    TlsServerConfigPtr config;
    ListenerOptions options;
    options.end_on_accept_error = false;
    options.accept_error_line = words.accept_error;
    // Fills `config`, still null until now, before the first accept. Both lambdas refer to locals
    // of this coroutine, which stay alive because serve_listener is awaited below.
    options.on_bound = [&]() -> Result<void> {
        KV_TRY_ASSIGN(config, server_tls_config(tls, log_target, words.self_signed));
        return {};
    };
    const std::function<void(AcceptedConnection)> accept = [&](AcceptedConnection c) {
        on_accept(std::move(c), config);
    };
    auto served = co_await serve_listener(settings, log_target, words.listening, accept, options);
    co_return served;
}

}  // namespace korvane::proxy
