/*
 * Accepts Trojan clients over TLS and hands each to the router as a stream or as a UDP session.
 * The accept handler gathers what one connection needs in a context and spawns a task for it. That
 * task runs the TLS handshake, reads the request and returns a second awaitable that does the
 * long-running work. A failure or timeout on the way is logged and leaves nothing further to run.
 * For UDP, the session translates between datagrams and records on the same TLS stream.
 */
#include "proxy/protocols/trojan/trojan_inbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "proxy/protocols/trojan/trojan_codec.hpp"
#include "proxy/protocols/trojan/trojan_stream_io.hpp"
#include "proxy/inbound/tls_listener.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/router/udp_relay.hpp"
#include "proxy/timeout.hpp"
#include "proxy/tls_stream.hpp"
#include "proxy/protocols/trojan/trojan_udp_stream.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"
#include "utils/log_task_end.hpp"
#include "utils/phases.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using codec::TrojanCommand;
using log::Level;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::trojan";
constexpr uint64_t kDefaultHandshakeSecs = 30;

class TrojanInboundUdpSession final : public UdpSession {
public:
    TrojanInboundUdpSession(ProxyStream stream, TargetAddr client) : stream_(std::move(stream)), client_(std::move(client)) {}

    // The client is implied by the connection; the record names the peer that answered.
    awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src, const TargetAddr&) override {
        auto r = co_await stream_.send(src, payload);
        co_return r;
    }

    awaitable<Result<UdpPacket>> recv_from() override {
        // A record names only the destination, so the stored client address is filled in as the
        // source of each packet.
        KV_CO_TRY_ASSIGN(auto packet, co_await stream_.receive());
        co_return UdpPacket{client_, std::move(packet.first), std::move(packet.second)};
    }

private:
    TrojanUdpStream stream_;
    TargetAddr client_;
};

// What one connection task needs, held by value or by handle, so that the task does not depend on
// the accept handler's locals.
struct ConnectionContext {
    std::string tag;
    std::string password_hash;
    std::chrono::seconds timeout;
    TlsServerConfigPtr tls;
    RouterPtr router;
    SocketAddr client;
    std::string client_text;
};

// The hash is taken by value because the reader below only views it; the copy lives in this frame
// for the whole read. The stream is borrowed and must outlive the call.
awaitable<Result<codec::TrojanRequest>> read_request(AsyncStream& stream, std::string hash) {
    auto r = co_await read_trojan_request(stream, hash);
    co_return r;
}

// The handshakes; what remains (the relay or the association) runs once this frame is gone.
awaitable<awaitable<void>> trojan_connection_task(ProxyStream tcp, ConnectionContext c) {
    // The result has two layers: the outer one is empty on a timeout, the inner one holds the
    // stream or the handshake error. The outer must be tested first, as reading the inner needs it
    // to be there.
    auto tls = co_await with_timeout(tls_accept(std::move(tcp), *c.tls), c.timeout);
    if (!tls) {
        KLOG_ERROR(kLog, "Trojan TLS handshake timeout from {}", c.client_text);
        co_return nothing_left();
    }
    if (!*tls) {
        KLOG_ERROR(kLog, "Trojan TLS handshake error from {}: {}", c.client_text, tls->error().one_line());
        co_return nothing_left();
    }
    ProxyStream stream = std::move(*tls).value();
    // The limit starts again here: with the default of 30 seconds, a client may spend nearly 30 on
    // TLS and nearly 30 more on the request.
    auto request = co_await with_timeout(read_request(*stream, c.password_hash), c.timeout);
    if (!request) {
        KLOG_ERROR(kLog, "Trojan {} handshake timeout for client {}", "TLS", c.client_text);
        co_return nothing_left();
    }
    if (!*request) {
        // Closed at once and unanswered: a prober learns nothing from us.
        KLOG_ERROR(kLog, "Error handling Trojan client {}: {}", c.client_text, request->error().message());
        co_return nothing_left();
    }
    codec::TrojanRequest req = std::move(*request).value();
    // The reader has already refused other command bytes, so what gets past this branch is
    // UdpAssociate.
    if (req.command == TrojanCommand::Connect) {
        auto span = connection_span("tcp", c.tag, c.client_text);
        // The span is captured by copy because the callback is used by the returned awaitable,
        // after this function's locals are gone.
        auto report = [span](const Error& e) {
            KLOG_SPAN(span.get(), Level::Error, kLog, "Routing stream error: {}", e.one_line());
        };
        co_return route_and_hand_over(std::move(c.router), std::move(stream), c.tag, std::move(req.target), span,
                                      report);
    }
    // The lambda captures nothing and takes its data as parameters by value. Parameters are stored
    // in the coroutine's own frame, while captures would stay in the lambda object, which is
    // destroyed before the relay runs.
    auto relay = [](ConnectionContext c, ProxyStream stream, TargetAddr target) -> awaitable<void> {
        auto span = connection_span("udp", c.tag, c.client_text);
        TargetAddr client(c.client);
        // The session owns the stream from here on. The client address is copied, as the relay
        // call below still needs it.
        auto session = make_trojan_inbound_udp_session(std::move(stream), client);
        auto r = co_await relay_udp_session(c.timeout, c.router, std::move(session), client, std::move(target), c.tag,
                                            std::nullopt, nullptr, span);
        if (!r) KLOG_SPAN(span.get(), Level::Error, kLog, "Routing udp error: {}", r.error().one_line());
    };
    co_return relay(std::move(c), std::move(stream), std::move(req.target));
}

}  // namespace

std::shared_ptr<UdpSession> make_trojan_inbound_udp_session(ProxyStream stream, TargetAddr client) {
    return std::make_shared<TrojanInboundUdpSession>(std::move(stream), std::move(client));
}

// Expects the hex hash, not the password itself; create does the hashing.
TrojanInbound::TrojanInbound(std::string tag, std::string password_hash, InboundTlsOptions tls,
                             std::chrono::seconds handshake_timeout, SocketAddr listen_addr)
    : tag_(std::move(tag)), password_hash_(std::move(password_hash)), tls_(std::move(tls)),
      handshake_timeout_(handshake_timeout), listen_addr_(std::move(listen_addr)) {}

// The checks run in the order password, TLS settings, address, and the first failure is the one
// reported.
Result<InboundPtr> TrojanInbound::create(std::string tag, const config::InboundConfig& cfg) {
    if (!cfg.password) return Error("requires password");
    std::string hash = codec::trojan_password_hash(*cfg.password);
    KV_TRY_ASSIGN(InboundTlsOptions tls, inbound_tls_options(cfg));
    KV_TRY_ASSIGN(SocketAddr addr, listen_socket_addr(cfg, {"requires address", "requires port", "Invalid address"}));
    // The configured idle_timeout also limits the handshakes: a value of 120 allows 120 seconds
    // for TLS and another 120 for the request.
    auto timeout = std::chrono::seconds(cfg.idle_timeout.value_or(kDefaultHandshakeSecs));
    return InboundPtr(std::make_shared<TrojanInbound>(std::move(tag), std::move(hash), std::move(tls), timeout, addr));
}

awaitable<Result<void>> TrojanInbound::run() {
    const TlsListenerWords words{"Trojan TLS Inbound listening on {}", "Trojan inbound accept error: {}",
                                 "No TLS cert configured, generating default self-signed certificate"};
    // Capturing by reference works because run stays suspended in the co_await below while the
    // listener uses this handler. The spawned task outlives a single call, so it gets its own
    // copies through the context.
    const TlsAcceptHandler on_accept = [&](AcceptedConnection conn, const TlsServerConfigPtr& tls) {
        // The router is fetched at each accept, not once at start.
        ConnectionContext c{tag_, password_hash_, handshake_timeout_, tls, get_router(), conn.client_addr,
                            conn.client_addr.to_string()};
        KLOG_INFO(kLog, "TrojanInbound accept proxy request from {}", c.client_text);
        // Taken before the next line moves the socket away.
        auto ex = conn.socket.get_executor();
        auto stream = TcpStream::make(std::move(conn.socket), std::move(conn.lease));
        // Spawning returns without waiting for the handshake, so a slow client does not hold up
        // the next accept.
        asio::co_spawn(ex, in_phases(trojan_connection_task(std::move(stream), std::move(c))),
                       LogTaskEnd{kLog, "connection"});
    };
    auto served = co_await serve_tls_listener(listen_addr_, tls_, kLog, words, on_accept);
    co_return served;
}

}  // namespace korvane::proxy
