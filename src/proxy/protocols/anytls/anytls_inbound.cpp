/*
 * Accepts TLS connections and serves an AnyTLS session on each. The listener hands an accepted
 * socket to a connection task, which finishes the TLS handshake and then runs the session. For a
 * TCP or UDP stream the session calls a handler, which spawns a routing task on the connection's
 * executor, so relays run side by side and the session waits for none of them. The tasks own
 * copies of what they need, because they can outlive the call that started them, and they log
 * their errors, as no caller awaits a result.
 */
#include "proxy/protocols/anytls/anytls_inbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "proxy/inbound/tls_listener.hpp"
#include "proxy/protocols/anytls/anytls_server_session.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/router/router.hpp"
#include "proxy/router/udp_relay.hpp"
#include "proxy/timeout.hpp"
#include "proxy/tls_stream.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"
#include "utils/log_task_end.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

AnytlsInbound::AnytlsInbound(std::string tag, InboundTlsOptions tls, std::chrono::seconds idle_timeout,
                             SocketAddr listen_addr, PasswordHash hash)
    : tag_(std::move(tag)), tls_(std::move(tls)), idle_timeout_(idle_timeout), listen_addr_(std::move(listen_addr)),
      hash_(hash) {}

Result<InboundPtr> AnytlsInbound::create(std::string tag, const config::InboundConfig& cfg) {
    if (!cfg.password) return Error("anytls inbound requires password");
    PasswordHash hash = password_hash(*cfg.password);
    KV_TRY_ASSIGN(InboundTlsOptions tls, inbound_tls_options(cfg));
    KV_TRY_ASSIGN(SocketAddr addr, listen_socket_addr(cfg, {"requires address", "requires port", "Invalid address"}));
    // Without a configured value the idle limit is 60 seconds. It goes to the UDP relay; the TLS
    // handshake has its own fixed limit.
    return InboundPtr(std::make_shared<AnytlsInbound>(std::move(tag), std::move(tls),
                                                      std::chrono::seconds(cfg.idle_timeout.value_or(60)),
                                                      addr, hash));
}

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::anytls";
// Without a limit, a client that connects and then stays silent would hold its socket and task for
// good.
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(30);

awaitable<void> route_anytls_tcp_stream(RouterPtr router, ProxyStream stream, std::string tag, TargetAddr target,
                                        SocketAddr client) {
    // Made before the relay call, which moves tag away. The span is kept to the end so that an
    // error is logged under it too.
    auto span = connection_span("tcp", tag, client.to_string());
    auto r = co_await route_and_relay(*router, std::move(stream), std::move(tag), std::move(target), nullptr, span);
    if (!r) KLOG_SPAN(span.get(), log::Level::Error, kLog, "Anytls inbound TCP routing error: {}", r.error().one_line());
}

awaitable<void> route_anytls_udp_stream(RouterPtr router, std::shared_ptr<UdpSession> session, std::string tag,
                                        TargetAddr destination, SocketAddr client, std::chrono::seconds idle_timeout) {
    // As in the TCP case, the span reads tag before the call below moves it. The address used is
    // that of the client's TCP connection, since the datagrams travel inside it.
    auto span = connection_span("udp", tag, client.to_string());
    auto r = co_await relay_udp_session(idle_timeout, std::move(router), std::move(session), TargetAddr(client),
                                        std::move(destination), std::move(tag), std::nullopt, nullptr, span);
    if (!r) KLOG_SPAN(span.get(), log::Level::Error, kLog, "Anytls inbound UDP routing error: {}", r.error().one_line());
}

awaitable<void> anytls_connection_task(ProxyStream tcp, SocketAddr client, TlsServerConfigPtr config, RouterPtr router,
                                       std::string tag, std::chrono::seconds idle_timeout, PasswordHash hash) {
    // Two results are nested here: an empty outer one means that the time ran out, an inner error
    // that the handshake itself failed. The config parameter keeps the TLS settings alive across
    // the wait.
    auto tls = co_await with_timeout(tls_accept(std::move(tcp), *config), kTlsHandshakeLimit);
    if (!tls) {
        KLOG_ERROR(kLog, "Anytls inbound TLS timeout from {}", client);
        co_return;
    }
    if (!*tls) {
        KLOG_ERROR(kLog, "Anytls inbound TLS error from {}: {}", client, tls->error().one_line());
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    AnytlsStreamHandlers handlers;
    // Captures by value: the handlers move into the session, and the tasks they spawn may still
    // run when this coroutine has ended. The handler can be called again and again, so router, tag
    // and client are copied for each stream, while the stream itself is moved.
    handlers.tcp = [=](ProxyStream stream, TargetAddr target) {
        asio::co_spawn(ex, route_anytls_tcp_stream(router, std::move(stream), tag, std::move(target), client),
                       LogTaskEnd{kLog, "Anytls inbound stream"});
    };
    handlers.udp = [=](std::shared_ptr<UdpSession> session, TargetAddr destination) {
        asio::co_spawn(ex, route_anytls_udp_stream(router, std::move(session), tag, std::move(destination), client, idle_timeout),
                       LogTaskEnd{kLog, "Anytls inbound UDP stream"});
    };
    AnytlsServerParams params{client, hash};
    auto r = co_await anytls_server_session(std::shared_ptr<AsyncStream>(std::move(*tls).value()), std::move(params),
                                            std::move(handlers));
    if (!r) KLOG_DEBUG(kLog, "Anytls inbound session ended for {}: {}", client, r.error().one_line());
}

}  // namespace

awaitable<Result<void>> AnytlsInbound::run() {
    const TlsListenerWords words{"Anytls inbound listening on {}", "Anytls inbound accept error: {}",
                                 "Anytls inbound: no TLS cert configured, generating self-signed certificate"};
    // Fetched once, so the connections accepted during this run share one router.
    auto router = get_router();
    // Capturing by reference works because router and the handler live in this coroutine's frame,
    // which stays suspended until the listener returns. The connection task takes its arguments by
    // value and so does not depend on that frame.
    const TlsAcceptHandler on_accept = [&](AcceptedConnection c, const TlsServerConfigPtr& config) {
        KLOG_INFO(kLog, "Anytls inbound accept from {}", c.client_addr);
        // Taken before the socket is moved: within the co_spawn call the order in which arguments
        // are evaluated is not fixed.
        auto ex = c.socket.get_executor();
        asio::co_spawn(ex,
                       anytls_connection_task(TcpStream::make(std::move(c.socket), std::move(c.lease)), c.client_addr, config, router, tag_,
                                              idle_timeout_, hash_),
                       LogTaskEnd{kLog, "Anytls inbound connection"});
    };
    auto served = co_await serve_tls_listener(listen_addr_, tls_, kLog, words, on_accept);
    co_return served;
}

}  // namespace korvane::proxy
