/*
 * Runs the listening side of a SOCKS5 inbound. For each accepted connection, run() spawns a
 * coroutine in two phases: socks5_connection_phase performs the handshake under a time limit and
 * returns a second coroutine that carries the connection from there. For CONNECT that one routes
 * and relays the stream; for UDP ASSOCIATE it is socks5_udp_relay, which serves datagrams while a
 * detached watcher reads the control connection. The two share a Notifier, through which the end
 * of the control connection stops the relay.
 */
#include "proxy/protocols/socks5/socks5_inbound.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/inbound/listener.hpp"
#include "proxy/notifier.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/router/udp_relay.hpp"
#include "proxy/timeout.hpp"
#include "utils/duration_text.hpp"
#include "utils/log_span.hpp"
#include "utils/log_task_end.hpp"
#include "utils/phases.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using log::Level;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::socks5";
// Covers the handshake as a whole, including the wait for a turn at the login gate, and not each
// read by itself.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// Reads and discards what the client sends on the control connection, since just its end matters:
// an error or a 0-byte read stops the association. It owns the stream, which therefore stays open
// as long as this loop runs.
awaitable<void> watch_socks5_control(ProxyStream control, NotifierPtr stop) {
    std::array<uint8_t, 1> byte{};
    for (;;) {
        auto r = co_await control->read_some(asio::buffer(byte));
        if (!r || r.value() == 0) break;
    }
    KLOG_DEBUG(kLog, "tcp control stream reset");
    stop->notify_waiters();
}

constexpr HandlerWords kSocks5Words{
    .log_target = kLog,
    .parsed = "Parsed dst",
    .handshake_timeout = "Handshake timeout",
    .handshake_failure = {.line = "Inbound error"},
    .routing_failure = {.line = "Routing stream error", .with_causes = true},
    .protocol = "SOCKS5",
};

}  // namespace

// Returns the next phase as a coroutine that has not started yet. The locals and parameters here
// end with this phase, so whatever the next one needs has to be moved or copied into it.
awaitable<awaitable<void>> socks5_connection_phase(ProxyStream stream, std::string tag, SharedUsers users,
                                                   std::chrono::steady_clock::time_point accepted,
                                                   std::chrono::seconds handshake_limit,
                                                   std::chrono::seconds idle_timeout, SocketAddr client_addr,
                                                   std::optional<SocketAddr> local_addr, RouterPtr router,
                                                   HandlerWords words) {
    auto r = co_await with_timeout(socks5_server_handshake(std::move(stream), std::move(users), client_addr, local_addr,
                                                           proxy_login_gate(client_addr, local_addr)),
                                   handshake_limit);
    // Two layers of result: an empty outer one means that the time ran out, an error in the inner
    // one that the handshake itself failed.
    if (!r) {
        KLOG_ERROR(words.log_target, "{}: {}", words.handshake_failure.line, words.handshake_timeout);
        co_return nothing_left();
    }
    if (!*r) {
        log_connection_failure(nullptr, words, words.handshake_failure, std::move(*r).error());
        co_return nothing_left();
    }
    if (auto* c = std::get_if<Socks5Connect>(&r->value())) {
        auto span = connection_span("tcp", tag, client_addr.to_string());
        KLOG_SPAN(span.get(), Level::Info, words.log_target, "{}: {} cost {}", words.parsed, c->target,
                  format_duration(std::chrono::steady_clock::now() - accepted));
        // The relay outlives this phase: its failure is logged as this handler's own would be.
        auto report = [span, words](const Error& e) {
            // `span` and `words` are captured by value, because this phase may be gone when the
            // relay fails.
            log_connection_failure(span.get(), words, words.routing_failure, e);
        };
        co_return route_and_hand_over(std::move(router), std::move(c->stream), tag, c->target, span, report);
    }
    // The request has two alternatives and CONNECT returned above, so this get cannot throw.
    auto& udp = std::get<Socks5UdpAssociate>(r->value());
    KLOG_INFO(words.log_target, "{} UDP ASSOCIATE from {}. Routing packets...", words.protocol, client_addr);
    co_return socks5_udp_relay(std::move(udp.stream), tag, idle_timeout, udp.client_addr, udp.named_source,
                               std::move(router), std::move(udp.udp_socket));
}

awaitable<void> socks5_udp_relay(ProxyStream control, std::string inbound_tag,
                                 std::chrono::steady_clock::duration idle_timeout, SocketAddr client_addr,
                                 std::optional<SocketAddr> named_source, RouterPtr router, SharedUdpSocket socket) {
    using namespace asio::experimental::awaitable_operators;
    // The session shares the socket with this function, so dropping one reference would not close
    // it; hence the explicit close at the end.
    auto session = std::make_shared<Socks5UdpSession>(client_addr, named_source, socket);
    auto stop = std::make_shared<Notifier>();
    asio::co_spawn(co_await asio::this_coro::executor, watch_socks5_control(std::move(control), stop),
                   LogTaskEnd{kLog, "SOCKS5 control watch"});
    // Whichever side finishes first cancels the other: the serving loop ending by itself, or the
    // watcher's notice that the control connection is over.
    co_await (serve_udp_inbound(session, std::move(router), std::move(inbound_tag), idle_timeout, stop) ||
              stop->wait());
    // Later datagrams from the client must find no socket.
    boost::system::error_code ignored;
    socket->close(ignored);
}

Result<InboundPtr> Socks5Inbound::create(std::string tag, const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(InboundSettings settings, inbound_settings("socks5", cfg));
    return InboundPtr(std::make_shared<Socks5Inbound>(std::move(tag), std::move(settings)));
}

awaitable<Result<void>> Socks5Inbound::run() {
    // Captures `this`, so the inbound must outlive the listener. The clock is read before the
    // coroutine is spawned, which makes the logged cost include the handshake.
    auto on_accept = [this](AcceptedConnection c) {
        auto accepted = std::chrono::steady_clock::now();
        auto router = get_router();
        auto ex = c.socket.get_executor();
        auto client = c.client_addr;
        asio::co_spawn(ex,
                       in_phases(socks5_connection_phase(TcpStream::make(std::move(c.socket), std::move(c.lease)), tag_,
                                                         settings_.users, accepted, kHandshakeLimit,
                                                         settings_.idle_timeout, client, c.local_addr,
                                                         std::move(router), kSocks5Words)),
                       LogTaskEnd{kLog, "connection"});
        KLOG_INFO(kLog, "Accepted connection from {}", client);
    };
    const ListenerOptions options{.system_proxy_kind = SystemProxyKind::Socks5};
    co_return co_await serve_listener(settings_, kLog, "Socks5 Inbound listening on {}", on_accept, options);
}

}  // namespace korvane::proxy
