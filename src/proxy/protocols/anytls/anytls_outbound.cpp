/*
 * Reaches targets through TLS sessions to one server, which are reused once idle. A connect takes
 * a session from the pool or, failing that, has the dialer resolve, connect and shake hands for a
 * new one, and then opens a stream on it. When a session reports itself idle, its hook puts it
 * back in the pool, or closes it if disable_mux is set, and a background task closes those that
 * idle too long. The cleaner, the hooks and the dialer refer back through weak pointers, so none
 * of them keeps the pool or the outbound alive.
 */
#include "proxy/protocols/anytls/anytls_outbound.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/default_interface.hpp"
#include "net/socket_helpers.hpp"
#include "proxy/timeout.hpp"
#include "proxy/tls_stream.hpp"
#include "utils/duration_text.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "korvane::proxy::outbound::anytls";
constexpr std::string_view kSessionBased = "anytls uses session-based connections; use connect_stream instead";

awaitable<void> clean_idle_sessions(std::weak_ptr<AnytlsSessionPool> weak) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer timer(ex, AnytlsClient::kCheckPeriod);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Locked only for the sweep and dropped before the next wait, so the pool can go away in
        // between; the task then ends at its next tick.
        auto pool = weak.lock();
        if (!pool) co_return;
        // The last argument keeps one session in the pool however long it has been idle, so that a
        // later connect may skip the dial.
        pool->clean(Clock::now(), AnytlsClient::kIdleLimit, 1);
    }
}

}  // namespace

void AnytlsSessionPool::put(IdleSession entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

// Picks the session with the highest seq, not the one returned last: of 3, 7 and 5 it takes 7,
// leaving older ones to age out. The session leaves the pool, so no second caller gets it before
// it is idle again. Null means an empty pool or a pick that had already closed; that entry is
// dropped, the others are not tried, and the caller dials.
AnytlsSessionPtr AnytlsSessionPool::take() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return nullptr;
    auto newest = std::max_element(entries_.begin(), entries_.end(), [](const IdleSession& a, const IdleSession& b) {
        return a.session->seq() < b.session->seq();
    });
    // Moved out first, because erase invalidates the iterator.
    AnytlsSessionPtr session = std::move(newest->session);
    entries_.erase(newest);
    if (session->closed()) return nullptr;
    KLOG_DEBUG(kLog, "Anytls reusing idle session seq={}", session->seq());
    return session;
}

// Closes the longest idle first and leaves at least min_keep entries. With a limit of 60 s and
// min_keep 1, idle times of 90, 70 and 10 s close the first two; 90 and 70 s alone close only the
// first, though the other is over the limit as well.
size_t AnytlsSessionPool::clean(Clock::time_point now, Clock::duration idle_limit, size_t min_keep) {
    std::vector<AnytlsSessionPtr> closing;
    {
        std::lock_guard lock(mutex_);
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const IdleSession& a, const IdleSession& b) { return a.idle_since < b.idle_since; });
        // The min keeps this unsigned subtraction from wrapping when the pool holds fewer than
        // min_keep entries.
        size_t allowed = entries_.size() - std::min(entries_.size(), min_keep);
        std::vector<IdleSession> kept;
        for (auto& e : entries_) {
            // `now` is read before the lock is taken, so an entry put in between may be younger
            // than it; its idle time then counts as zero.
            auto idle = std::max(Clock::duration::zero(), now - e.idle_since);
            if (closing.size() < allowed && idle > idle_limit) {
                KLOG_DEBUG(kLog, "Anytls cleaning up idle session seq={}, idle for {}", e.session->seq(), format_duration(idle));
                closing.push_back(std::move(e.session));
            } else {
                kept.push_back(std::move(e));
            }
        }
        entries_ = std::move(kept);
    }
    // Closed outside the lock: closing wakes the session's tasks.
    for (auto& s : closing) s->close();
    return closing.size();
}

size_t AnytlsSessionPool::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

AnytlsClient::AnytlsClient(PasswordHash hash, bool disable_mux, Dialer dialer)
    : hash_(hash), disable_mux_(disable_mux), dialer_(std::move(dialer)) {}

void AnytlsClient::start_cleaner(const asio::any_io_executor& ex) {
    asio::co_spawn(ex, clean_idle_sessions(pool_), LogTaskEnd{kLog, "Anytls idle session cleaner"});
}

AnytlsSession::IdleHook AnytlsClient::idle_hook() const {
    // A session without streams is closed, or waits in the pool to be used again.
    if (disable_mux_) return [](const AnytlsSessionPtr& s) { s->close(); };
    // A pooled session with a shared pointer back to the pool would form a cycle, and neither
    // would be freed. Once the pool is gone, the session is closed instead.
    std::weak_ptr<AnytlsSessionPool> weak = pool_;
    return [weak](const AnytlsSessionPtr& s) {
        if (auto pool = weak.lock()) {
            KLOG_DEBUG(kLog, "Anytls session seq={} is idle", s->seq());
            pool->put({s, Clock::now()});
        } else
            s->close();
    };
}

awaitable<Result<AnytlsSessionPtr>> AnytlsClient::take_idle_session() {
    if (!disable_mux_)
        if (auto session = pool_->take()) co_return session;
    co_return co_await new_session();
}

awaitable<Result<AnytlsSessionPtr>> AnytlsClient::new_session() {
    // Numbered before the dial, so seq follows the order in which sessions were begun, and a
    // failed dial leaves a gap.
    uint64_t seq = next_seq_.fetch_add(1);
    KV_CO_TRY_ASSIGN(ProxyStream transport, co_await dialer_());
    PaddingScheme scheme;
    {
        // Copied in a scope of its own, after the dial, so that the mutex is not held across a
        // co_await and the session starts with the scheme current at that moment.
        std::lock_guard lock(padding_mutex_);
        scheme = padding_;
    }
    auto session = co_await establish_anytls_session(std::shared_ptr<AsyncStream>(std::move(transport)), seq, hash_,
                                                     std::move(scheme), idle_hook());
    if (!session) co_return std::move(session).error();
    KLOG_INFO(kLog, "Anytls created new session seq={}", seq);
    co_return std::move(session).value();
}

AnytlsOutbound::AnytlsOutbound(OutboundSettings settings, TargetAddr server)
    : Outbound(std::move(settings)), server_(std::move(server)) {}

Result<OutboundPtr> AnytlsOutbound::create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry&) {
    KV_TRY_ASSIGN(TargetAddr server, outbound_server("anytls", tag, cfg));
    if (!cfg.password) return Error(fmt::format("anytls outbound '{}' requires password", tag));
    KV_TRY_ASSIGN(OutboundTlsOptions tls, outbound_tls_options(cfg));
    auto outbound = std::make_shared<AnytlsOutbound>(outbound_settings(tag, cfg), server);
    auto timeout = outbound->connect_timeout();
    // TLS is always on here: `enable`, `alpn` and JLS play no part.
    KV_TRY_ASSIGN(TlsClientConfigPtr tls_config, build_client_tls_config(tls.insecure, tls.ca));
    KV_TRY_ASSIGN(TlsServerName name, tls_server_name(tls.server_name, server));
    // The outbound owns the client and the client owns the dialer; a shared pointer here would
    // close that circle and leak all three.
    std::weak_ptr<AnytlsOutbound> weak = outbound;
    auto dialer = [weak, tls_config, name, timeout]() -> awaitable<Result<ProxyStream>> {
        // Held through the waits below: it keeps the outbound alive, and with it this closure,
        // whose captures the coroutine still reads.
        auto self = weak.lock();
        if (!self) co_return Error("anytls outbound is gone");
        KV_CO_TRY_ASSIGN(ip::tcp::socket socket, co_await self->dial_server());
        // The limit starts afresh here. With 10 s, the TCP connect and the handshake may take 20 s
        // together.
        auto tls = co_await with_timeout(tls_connect(TcpStream::make(std::move(socket)), *tls_config, name), timeout);
        if (!tls) co_return Error(ErrorKind::timeout, "Anytls TLS handshake timeout");
        if (!*tls) co_return std::move(*tls).error().context("Anytls TLS handshake failed");
        co_return std::move(*tls).value();
    };
    outbound->client_ = std::make_unique<AnytlsClient>(password_hash(*cfg.password), cfg.disable_mux, std::move(dialer));
    // The cleaner needs a worker to run on. Without a runtime it is not started, and pooled
    // sessions leave only through take().
    if (Runtime::exists()) outbound->client_->start_cleaner(Runtime::current().next_worker().get_executor());
    return OutboundPtr(outbound);
}

awaitable<Result<ip::tcp::socket>> AnytlsOutbound::dial_server() {
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve(server_));
    net::NetInterfacePtr iface;
    // A configured interface that does not exist fails the connection: leaving by another
    // interface is what binding was meant to prevent.
    if (const auto& name = bind_interface()) {
        KV_CO_TRY_ASSIGN(iface, net::find_interface(*name));
    } else if (!net::is_loopback_destination(addr.ip)) {
        // Without a configured interface, a loopback server is left unbound with iface null, since
        // the default interface does not lead to it. A configured one applies to loopback too.
        iface = net::default_interface();
    }
    auto r = co_await with_timeout(net::connect_tcp_socket(addr.tcp(), std::move(iface)), connect_timeout());
    if (!r) co_return Error(ErrorKind::timeout, std::string(kConnectTimeout));
    if (!*r) co_return std::move(*r).error().context("TCP connect failed");
    co_return std::move(*r).value();
}

awaitable<Result<ProxyStream>> AnytlsOutbound::open_stream() { co_return Error(std::string(kSessionBased)); }

awaitable<Result<ProxyStream>> AnytlsOutbound::handshake(ProxyStream stream, const TargetAddr&) {
    // The connection is of no use here and is given up before the caller sees the error.
    stream.reset();
    co_return Error(std::string(kSessionBased));
}

awaitable<Result<ProxyStream>> AnytlsOutbound::connect(const TargetAddr& target) {
    KV_CO_TRY_ASSIGN(AnytlsSessionPtr session, co_await client_->take_idle_session());
    // A plain call, not awaited: connect waits for a session, but not for the server's answer
    // about this target.
    auto opened = session->open_stream(target);
    if (!opened) co_return std::move(opened).error();
    co_return ProxyStream(std::make_unique<AnytlsClientStream>(std::move(session), std::move(opened).value()));
}

awaitable<Result<ProxyStream>> AnytlsOutbound::connect_origin(const TargetAddr& target) {
    co_return co_await connect(target);
}

awaitable<Result<std::shared_ptr<UdpSession>>> AnytlsOutbound::connect_udp(const TargetAddr& target) {
    // The stream is opened to the fixed domain, which marks it as UDP-over-TCP; the real target
    // follows in the first Psh. The port is only carried along.
    KV_CO_TRY_ASSIGN(TargetAddr magic, TargetAddr::domain(std::string(UOT_V2_MAGIC_DOMAIN), target.port()));
    KV_CO_TRY_ASSIGN(AnytlsSessionPtr session, co_await client_->take_idle_session());
    KV_CO_TRY_ASSIGN(AnytlsSession::OpenedStream opened, session->open_stream(magic));
    if (!session->queue_frame(AnytlsFrame::with(AnytlsCommand::Psh, opened.stream_id, encode_uot_request(target)))) {
        // No UDP session object owns the stream yet, so it is undone by hand here; otherwise the
        // session would go on counting it as open.
        opened.receiver->close();
        session->release_stream(opened.stream_id);
        co_return Error("session write channel closed");
    }
    co_return std::shared_ptr<UdpSession>(std::make_shared<AnytlsOutboundUdpSession>(std::move(session), std::move(opened)));
}

}  // namespace korvane::proxy
