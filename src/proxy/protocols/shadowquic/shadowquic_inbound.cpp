/*
 * Accepts QUIC connections and serves each of their bidirectional streams as a separate proxy
 * request. run() starts a task per connection; that task settles authentication first, then spawns
 * a task per stream, which reads the command and relays TCP, opens a UDP association or answers an
 * extension request. One QuicUdpState per connection is shared by the sweeper, the datagram and
 * unidirectional-stream loops and the stream tasks. The server context is shared and read-only.
 * Failures of one stream are logged in its own task and leave the connection running.
 */
#include "proxy/protocols/shadowquic/shadowquic_inbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "proxy/protocols/shadowquic/shadowquic_read.hpp"
#include "proxy/protocols/shadowquic/shadowquic_settings.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/router/udp_relay.hpp"
#include "proxy/stream.hpp"
#include "proxy/timeout.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"
#include "utils/log_task_end.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using codec::ShadowQuicCommand;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::shadowquic";
// The application error code every connection is closed with when its task ends.
constexpr uint64_t kConnectionDoneCode = 0x107;

// Reports failure only when the request cannot be read. A reply that cannot be written is logged
// at debug level, and the result is still success, because the client that asked is then the one
// that is gone.
awaitable<Result<void>> serve_extension(quic::QuicStream& stream, const quic::QuicConnection& conn,
                                        std::chrono::steady_clock::duration limit) {
    // The limit covers reading the request alone; the stream's header had its own full limit
    // before.
    auto req = co_await with_timeout(read_extension_request(stream), limit);
    if (!req) co_return Error(ErrorKind::timeout, "Extension request timeout").context("read extension request");
    if (!*req) co_return std::move(*req).error().context("read extension request");
    if (**req == codec::ExtensionRequest::ConnStats) {
        auto s = conn.path_stats();
        auto reply = codec::encode_stats_reply({.lost_packets = s.lost_packets, .sent_packets = s.sent_packets,
                                                .mtu = s.mtu, .rtt = s.rtt});
        if (auto w = co_await write_all(stream, asio::buffer(reply)); !w)
            KLOG_DEBUG(kLog, "write conn stats response: {}", w.error().one_line());
    } else {
        if (auto w = co_await write_all(stream, asio::buffer(codec::kExtensionErrorReply)); !w)
            KLOG_DEBUG(kLog, "write ext error response: {}", w.error().one_line());
    }
    (void)co_await stream.shutdown();
    co_return Result<void>{};
}

// Opens the association on the control stream, then relays until the session ends. ctx is only a
// reference: the calling task holds the shared pointer and awaits this coroutine, which keeps it
// valid.
awaitable<Result<void>> serve_udp_association(const ShadowQuicServerContext& ctx, quic::QuicStreamPtr stream,
                                              quic::QuicConnectionPtr conn, QuicUdpStatePtr state, UdpMode mode,
                                              TargetAddr first_target, log::SpanPtr span) {
    // The association takes the control stream as a shared pointer, so the sole ownership is given
    // up here.
    std::shared_ptr<quic::QuicStream> control(std::move(stream));
    KV_CO_TRY_ASSIGN(auto session, co_await start_server_association(conn, std::move(state), std::move(control), mode,
                                                                      first_target, ctx.handshake_timeout));
    // The address has to be read before the connection handle is dropped on the next line.
    auto client = SocketAddr::from(conn->remote_address());
    // The relay can last long and needs only the session, so this frame does not keep the
    // connection object alive meanwhile.
    conn.reset();
    auto r = co_await relay_udp_session(ctx.handshake_timeout, ctx.router, std::move(session), client,
                                        std::move(first_target), ctx.tag, std::nullopt, nullptr, std::move(span));
    co_return r;
}

// Turns one stream into one request. Each branch leaves its outcome in r, so the single log call
// at the end covers the timeout, a bad header and a failed relay alike.
awaitable<void> shadowquic_bistream_task(std::shared_ptr<const ShadowQuicServerContext> ctx, std::string peer,
                                         quic::QuicStreamPtr stream, quic::QuicConnectionPtr conn,
                                         QuicUdpStatePtr state) {
    auto header = co_await with_timeout(read_bistream_header(*stream), ctx->handshake_timeout);
    Result<void> r;
    // Stays null until a Connect or UDP command is known; errors before that, and those of
    // extension requests, are logged without a span.
    log::SpanPtr span;
    if (!header) {
        r = Error(ErrorKind::timeout, "Handshake timeout");
    } else if (!*header) {
        r = std::move(*header).error();
    } else {
        codec::BistreamHeader h = std::move(*header).value();
        switch (static_cast<ShadowQuicCommand>(h.command)) {
            case ShadowQuicCommand::Connect:
                span = connection_span("tcp", ctx->tag, peer);
                // A TCP relay works on the stream alone, so the connection handle is released
                // before the long wait.
                conn.reset();
                r = co_await route_and_relay_entry(*ctx->router, std::move(stream), ctx->tag, std::move(*h.address), span);
                break;
            case ShadowQuicCommand::UdpOverDatagram:
            case ShadowQuicCommand::UdpOverStream: {
                span = connection_span("udp", ctx->tag, peer);
                // The two UDP commands differ only in how packets travel, so they share this
                // branch and the command byte picks the mode.
                auto mode = h.command == static_cast<uint8_t>(ShadowQuicCommand::UdpOverDatagram) ? UdpMode::OverDatagram
                                                                                                 : UdpMode::OverStream;
                r = co_await serve_udp_association(*ctx, std::move(stream), std::move(conn), std::move(state), mode,
                                                   std::move(*h.address), span);
                break;
            }
            // This command carries no address, so h.address is empty here and must not be
            // dereferenced as in the branches above. The connection handle is kept, since the
            // statistics come from it.
            case ShadowQuicCommand::Extension:
                r = co_await serve_extension(*stream, *conn, ctx->handshake_timeout);
                break;
            default:
                r = Error("wrong bistream cmd.");
        }
    }
    if (!r) KLOG_SPAN(span.get(), log::Level::Error, kLog, "proxy request error: {}", r.error().one_line());
}

}  // namespace

// Accepts streams until the connection closes or something fails. With a credential set, the first
// stream must carry the authentication message, and later streams are requests. Each way out is a
// break, so the error line, if any, and the close at the bottom are reached from all of them.
awaitable<void> shadowquic_connection_task(std::shared_ptr<const ShadowQuicServerContext> ctx,
                                           quic::QuicConnectionPtr conn, QuicUdpStatePtr state) {
    // Without a configured credential there is no message to wait for, and the first stream is
    // already a request.
    bool authenticated = !ctx->credential;
    bool udp_started = false;
    std::optional<Error> failure;
    auto ex = conn->executor();
    for (;;) {
        // A connection already closed ends the loop with failure unset, so no error line is
        // written for it.
        if (conn->close_reason()) break;
        auto bi = co_await conn->accept_bi();
        if (!bi) {
            failure = std::move(bi).error().context("QUIC accept_bi error");
            break;
        }
        if (!authenticated) {
            // Nothing else of this connection is served until its credential has come.
            auto auth = co_await with_timeout(read_shadowquic_auth(**bi, *ctx->credential), ctx->handshake_timeout);
            // A late or wrong credential ends the whole connection, not just this stream, so a
            // client gets a single try.
            if (!auth) {
                failure = Error(ErrorKind::timeout, "deadline has elapsed").context("auth failed");
                break;
            }
            if (!*auth) {
                failure = std::move(*auth).error().context("auth failed");
                break;
            }
            authenticated = true;
            KLOG_INFO(kLog, "QUIC connection from {} authenticated", SocketAddr::from(conn->remote_address()));
            // The authentication stream carries no request, so it is dropped here and the loop
            // goes on to the next one.
            continue;
        }
        // The UDP loops start once per connection, with the first request stream. Starting them
        // after the check above means that no datagram is handled for a client that has not
        // authenticated.
        if (!udp_started) {
            spawn_unistream_accept_loop(conn, ctx->handshake_timeout, state);
            spawn_datagram_loop(conn, state);
            udp_started = true;
        }
        std::string peer = SocketAddr::from(conn->remote_address()).to_string();
        KLOG_INFO(kLog, "Accepted proxy request from bistream");
        // The stream runs in its own task so that a long relay does not hold up the next accept.
        // The task shares ctx, conn and state, and may still be running when this loop ends.
        asio::co_spawn(ex, shadowquic_bistream_task(ctx, std::move(peer), std::move(bi).value(), conn, state),
                       LogTaskEnd{kLog, "bistream"});
    }
    if (failure) KLOG_ERROR(kLog, "QUIC conn error: {}", failure->one_line());
    // Closes the connection for stream tasks that are still running as well; holding a pointer to
    // it does not keep it open.
    conn->close(kConnectionDoneCode, "");
    KLOG_DEBUG(kLog, "QUIC conn closed");
}

// Checks the configuration before building the object, so an incomplete one returns an error
// naming the first thing missing. With JLS enabled, username and password are not asked for and
// credential stays empty, which makes the connection task skip its authentication step.
Result<InboundPtr> ShadowQuicInbound::create(std::string tag, const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(InboundTlsOptions tls, inbound_tls_options(cfg));
    if (!tls.enable && !tls.enable_jls) return Error("ShadowQuic inbound requires TLS to be enabled");
    std::optional<codec::ShadowQuicCredential> credential;
    if (!tls.enable_jls) {
        if (!cfg.username) return Error("requires username");
        if (!cfg.password) return Error("requires password");
        KV_TRY_ASSIGN(credential, codec::shadowquic_auth_hash(*cfg.username, *cfg.password));
    }
    if (!cfg.address) return Error("require address");
    if (!cfg.port) return Error("require port");
    auto in = std::make_shared<ShadowQuicInbound>();
    in->tag_ = std::move(tag);
    in->listen_ = join_host_port(*cfg.address, *cfg.port);
    in->tls_ = std::move(tls);
    in->credential_ = credential;
    // The configured idle timeout, or 30 seconds without one, is used as the limit for handshakes
    // and is also given to the QUIC settings and the UDP state sweeper.
    in->handshake_timeout_ = std::chrono::seconds(cfg.idle_timeout.value_or(30));
    in->settings_ = shadowquic_quic_settings(cfg, in->handshake_timeout_);
    // Secrets of the configuration, so that a restarted server can reset its former connections.
    if (credential)
        in->settings_.reset_seed.assign(credential->begin(), credential->end());
    else
        in->settings_.reset_seed = in->tls_.jls_username + '\n' + in->tls_.jls_password;
    return InboundPtr(std::move(in));
}

// Runs until accept fails. An error is returned only when the server cannot be created; a failed
// accept is logged, the connections are closed and the result is success.
awaitable<Result<void>> ShadowQuicInbound::run() {
    auto server = co_await quic::QuicServer::create(listen_, tls_, settings_);
    if (!server) {
        const std::string address = listen_.substr(0, listen_.rfind(':'));
        co_return std::move(server).error().context(fmt::format("QUIC server on {}", shown_listen_address(address, listen_)));
    }
    // One context serves all connections and is const to them; it holds copies, so tasks that
    // outlast this coroutine can still use it.
    auto ctx = std::make_shared<ShadowQuicServerContext>(
        ShadowQuicServerContext{.tag = tag_, .credential = credential_, .handshake_timeout = handshake_timeout_,
                                .router = get_router()});
    // Port 0 asks the system for one: the line tells the port it chose.
    KLOG_INFO(kLog, "ShadowQuic inbound listening on {}", SocketAddr::from((*server)->local_address()).to_string());
    for (;;) {
        auto conn = co_await (*server)->accept();
        if (!conn) {
            KLOG_ERROR(kLog, "Failed to accept ShadowQuic connection: {}", conn.error().one_line());
            // At shutdown too: every client hears its connection close now, not at its idle timeout.
            co_await asio::this_coro::reset_cancellation_state();
            // This await depends on the reset just before it: after a cancellation, Asio would
            // otherwise throw here and the connections would not be told.
            co_await (*server)->close_connections(kConnectionDoneCode);
            co_return Result<void>{};
        }
        KLOG_INFO(kLog, "Accepted QUIC connection from {}", SocketAddr::from((*conn)->remote_address()));
        // Made per connection, so context ids of different clients cannot meet.
        auto state = std::make_shared<QuicUdpState>();
        spawn_udp_state_sweeper(*conn, state, handshake_timeout_);
        // Taken before the connection pointer is moved into the task's arguments.
        auto ex = (*conn)->executor();
        asio::co_spawn(ex, shadowquic_connection_task(ctx, std::move(*conn), std::move(state)),
                       LogTaskEnd{kLog, "QUIC connection"});
    }
}

}  // namespace korvane::proxy
