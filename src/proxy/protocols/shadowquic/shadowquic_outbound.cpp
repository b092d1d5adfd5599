/*
 * Every TCP stream, UDP association and statistics query goes through get_connection, which
 * returns the cached connection or lets exactly one caller build a new one while the others wait.
 * A build runs dial, starts the UDP helpers, sends the credential if there is one and only then
 * stores the result in the cache. open_bistream adds one retry on top, for a connection that looks
 * open but yields no stream. The cache is shared by callers on any thread, so its entry and build
 * marker are touched only under its mutex, and dropped connections are released after unlocking.
 */
#include "proxy/protocols/shadowquic/shadowquic_outbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "net/default_interface.hpp"
#include "proxy/forwarding_stream.hpp"
#include "proxy/protocols/shadowquic/shadowquic_settings.hpp"
#include "proxy/timeout.hpp"
#include "utils/duration_text.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A server that refuses the credentials closes the whole connection, which cuts its streams:
// a stream that ends so before its first byte is marked, so that the user is told what to check.
// A stream the server itself resets, on a connection that lives on, is no such refusal.
class AnswerWatch final : public ForwardingStream {
public:
    AnswerWatch(ProxyStream inner, quic::QuicConnectionPtr conn) : ForwardingStream(std::move(inner)), conn_(std::move(conn)) {}

    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        auto r = co_await inner_->read_some(buf);
        co_return seen(std::move(r));
    }
    // An empty optional passes through untouched and leaves the state alone; only a real result,
    // bytes or error, is judged by seen.
    std::optional<Result<size_t>> read_waiting(asio::mutable_buffer buf) override {
        auto r = inner_->read_waiting(buf);
        if (!r) return r;
        return seen(std::move(*r));
    }
    asio::const_buffer held_bytes(DirectPath& path) override {
        auto held = inner_->held_bytes(path);
        // Bytes handed over this way bypass seen, so they must count as an answer here; otherwise
        // a later close would be reported as a refusal.
        if (held.size() > 0) answered_ = true;
        return held;
    }

private:
    // Relabels an error as unanswered only if three things hold: no byte has arrived yet, the
    // stream ended or was reset, and the connection itself has a close reason. Any other error
    // keeps its kind, and a successful read of 0 bytes does not count as an answer.
    Result<size_t> seen(Result<size_t> r) {
        if (answered_) return r;
        if (!r) {
            Error e = std::move(r).error();
            const bool cut = e.is(ErrorKind::end_of_stream) || e.is(ErrorKind::reset);
            if (cut && conn_->close_reason()) return e.with_kind(ErrorKind::unanswered);
            return e;
        }
        if (*r > 0) answered_ = true;
        return r;
    }
    quic::QuicConnectionPtr conn_;
    // Goes from false to true once and never back; from then on errors pass through unchanged.
    bool answered_ = false;
};

constexpr std::string_view kLog = "korvane::proxy::outbound::shadowquic";
constexpr std::chrono::seconds kDownlinkStatsLimit{3};

// Holds the outbound weakly, so this task does not prolong its life. The strong pointer taken
// after a notification is dropped at the end of each round, before the next wait. Any result other
// than Notified ends the task.
awaitable<void> shadowquic_outbound_keeper(ChangeBroadcast::Receiver changes,
                                           std::weak_ptr<ShadowQuicOutbound> outbound) {
    for (;;) {
        if (co_await changes.recv() != ChangeBroadcast::Recv::Notified) co_return;
        auto out = outbound.lock();
        if (!out) co_return;
        out->forget_connection();
    }
}

// Converts the round trip to milliseconds as a float. The remainder is divided by 1e9, so the
// duration has to count nanoseconds: 1.25 s splits into 1 and 250000000, giving 1.25 * 1000 =
// 1250.
PathStats to_path_stats(const quic::QuicPathStats& s) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.rtt);
    auto nanos = s.rtt - secs;
    float rtt = (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
    return PathStats{.lost_packets = s.lost_packets, .sent_packets = s.sent_packets, .mtu = s.mtu, .rtt = rtt};
}

}  // namespace

// Fills the outbound step by step and returns at the first error, dropping the half-filled object.
// It starts no background task; create does that afterwards.
Result<std::shared_ptr<ShadowQuicOutbound>> ShadowQuicOutbound::build(std::string tag, const config::OutboundConfig& cfg) {
    OutboundSettings common = outbound_settings(tag, cfg);
    auto handshake_limit = std::chrono::seconds(cfg.connect_timeout.value_or(30));
    common.connect_timeout = std::chrono::seconds(10);
    auto out = std::make_shared<ShadowQuicOutbound>(std::move(common));
    out->handshake_limit_ = handshake_limit;
    out->idle_timeout_ = std::chrono::seconds(cfg.idle_timeout.value_or(30));
    KV_TRY_ASSIGN(out->tls_, outbound_tls_options(cfg));
    // Only the exact text "datagram" selects datagrams; a missing or different value falls back to
    // streams.
    out->udp_mode_ = cfg.udp_mod && *cfg.udp_mod == "datagram" ? UdpMode::OverDatagram : UdpMode::OverStream;
    // With JLS credential_ stays empty, which is what later tells build_connection to send no
    // authentication message.
    if (!out->tls_.enable_jls) {
        if (!cfg.username) return Error(fmt::format("shadowquic outbound '{}' requires username", tag));
        if (!cfg.password) return Error(fmt::format("shadowquic outbound '{}' requires password", tag));
        KV_TRY_ASSIGN(out->credential_, codec::shadowquic_auth_hash(*cfg.username, *cfg.password));
    }
    KV_TRY_ASSIGN(out->server_, outbound_server("shadowquic", tag, cfg));
    // Takes idle_timeout_ as an argument, so it has to run after that field is set.
    out->settings_ = shadowquic_quic_settings(cfg, out->idle_timeout_);
    return out;
}

Result<OutboundPtr> ShadowQuicOutbound::create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry&) {
    KV_TRY_ASSIGN(auto out, build(std::move(tag), cfg));
    // Has to follow build: the keeper needs weak_from_this, which yields a usable pointer only
    // once a shared_ptr owns the object.
    out->start_keeper();
    return OutboundPtr(std::move(out));
}

void ShadowQuicOutbound::start_keeper() {
    auto changes = net::subscribe_interface_changes();
    // Without a change feed or a running runtime there is no keeper, and the outbound works on
    // without reacting to interface changes.
    if (!changes || !Runtime::exists()) return;
    asio::co_spawn(Runtime::current().io(), shadowquic_outbound_keeper(std::move(*changes), weak_from_this()),
                   LogTaskEnd{kLog, "interface keeper"});
}

void ShadowQuicOutbound::forget_connection() {
    // Declared outside the locked block so that the connection's destructor runs after the mutex
    // is released.
    std::optional<Cached> dropped;
    {
        std::lock_guard lock(cache_->mutex);
        dropped.swap(cache_->entry);
        KLOG_INFO(kLog, "reset shadowquic outbound because iface changed");
    }
}

awaitable<Result<ShadowQuicOutbound::Dialed>> ShadowQuicOutbound::dial() {
    // A set dialer replaces everything below, including the handshake limit.
    if (dialer_) {
        auto d = co_await dialer_();
        co_return d;
    }
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve(server_));
    KV_CO_TRY_ASSIGN(auto socket, co_await bind_udp(addr));
    quic::QuicClientOptions options{.verify_certificates = !tls_.insecure,
                                    .ca = tls_.ca,
                                    .server_name = tls_.server_name,
                                    .alpn = tls_.alpn,
                                    .jls = tls_.enable_jls,
                                    .jls_username = tls_.jls_username,
                                    .jls_password = tls_.jls_password,
                                    .settings = settings_};
    auto client = quic::QuicClient::create(std::move(socket), std::move(options));
    if (!client)
        co_return std::move(client).error().context(
            fmt::format("Failed to create QuicClient (addr={} sni={} jls={} cert={})", addr,
                        tls_.server_name.value_or(std::string(quic::kDefaultServerName)), tls_.enable_jls,
                        tls_.ca.value_or("")));
    // The result has two layers: the outer one is empty when the limit ran out, the inner one
    // holds the outcome of the handshake. Both are checked in that order before the connection is
    // taken.
    auto connected = co_await with_timeout((*client)->connect(addr.udp()), handshake_limit_);
    if (!connected) co_return Error(ErrorKind::timeout, fmt::format("ShadowQuic connect timeout after {}s to {}",
                                                                    handshake_limit_.count(), addr));
    if (!*connected)
        co_return Error(connected->error().kind(),
                        fmt::format("ShadowQuic connect failed to {}: {}", addr, connected->error().one_line()));
    // The client travels with the connection and ends up in the cache entry, so it is not
    // destroyed when this coroutine returns.
    co_return Dialed{.conn = std::move(*connected).value(), .keep = std::move(*client)};
}

awaitable<Result<ShadowQuicOutbound::Live>> ShadowQuicOutbound::get_connection() {
    std::optional<Cached> stalled;  // let go of outside the lock
    auto mine = std::make_shared<Build>();
    {
        std::unique_lock lock(cache_->mutex);
        // A caller goes round again only after a build whose builder went away without an answer.
        for (;;) {
            // An open entry is used even before looking at a build under way. A closed entry stays
            // in place until a successful build replaces it; callers meanwhile fall through to the
            // check for a builder.
            if (cache_->entry) {
                auto reason = cache_->entry->conn->close_reason();
                if (!reason && cache_->entry->conn->receive_stalled()) {
                    // Open, but its peer can send nothing more: its streams go on as they can,
                    // and new ones go to a fresh connection.
                    KLOG_WARN(kLog, "quic connection {} receives nothing while its streams wait, reconnecting",
                              cache_->entry->conn->stable_id());
                    stalled.swap(cache_->entry);
                } else if (!reason) {
                    KLOG_INFO(kLog, "reuse quic connection {}", cache_->entry->conn->stable_id());
                    Live live{cache_->entry->conn, cache_->entry->udp_state};
                    co_return live;
                } else {
                    KLOG_INFO(kLog, "exists connection closed: {}", reason->one_line());
                }
            }
            if (!cache_->building) break;
            // A pointer of its own keeps this build's record readable after the builder has
            // cleared the cache's marker, and even if another caller has since started a new
            // build.
            auto theirs = cache_->building;
            const bool woken = co_await cache_->waiting.wait(lock);
            if (!woken) co_return Error(ErrorKind::cancelled, "cancelled while the quic connection was being built");
            if (theirs->answer) {
                Result<Live> answer = *theirs->answer;
                co_return answer;
            }
        }
        // Set in the same locked section that found no builder, so two callers can never both
        // decide to build.
        cache_->building = mine;
    }
    // Released now, with the mutex free, rather than held through the whole dial.
    stalled.reset();

    // Whatever ends this build, an answer or the task's end, wakes those who wait for it.
    struct Settle {
        Cache& cache;
        const std::shared_ptr<Build>& build;
        ~Settle() {
            std::lock_guard lock(cache.mutex);
            if (cache.building == build) cache.building.reset();
            cache.waiting.notify_all();
        }
    };
    // Must be declared before the lock_guard below. Locals are destroyed in reverse order, so the
    // mutex is unlocked before this destructor locks it again; the other way round the task would
    // deadlock on itself.
    Settle settle{*cache_, mine};
    auto built = co_await build_connection();
    std::optional<Cached> replaced;
    std::lock_guard lock(cache_->mutex);
    if (!built) {
        mine->answer = Result<Live>(built.error());
    } else {
        // Copies both pointers before the next statement moves them into the cache. Waiters read
        // this answer, not the entry.
        mine->answer = Live{built->conn, built->udp_state};
        // The previous entry moves to a local declared before the lock, so it is destroyed after
        // unlocking.
        replaced = std::exchange(cache_->entry, std::move(*built));
    }
    Result<Live> answer = *mine->answer;
    co_return answer;
}

// Nobody else can see the connection until this returns, so the authentication stream is the first
// one opened on it. A failure to send the credential is only logged and the connection is still
// returned; the trouble then shows on later streams.
awaitable<Result<ShadowQuicOutbound::Cached>> ShadowQuicOutbound::build_connection() {
    KV_CO_TRY_ASSIGN(Dialed dialed, co_await dial());
    auto conn = dialed.conn;
    KLOG_INFO(kLog, "new quic connection");
    auto state = std::make_shared<QuicUdpState>();
    spawn_udp_state_sweeper(conn, state, idle_timeout_);
    if (credential_) {
        // Sent without waiting for an answer: the server answers none.
        auto auth = co_await conn->open_bi();
        if (!auth) {
            KLOG_WARN(kLog, "open auth bistream failed: {}", auth.error().one_line());
        } else {
            auto msg = codec::encode_auth_message(*credential_);
            auto w = co_await write_all(**auth, asio::buffer(msg));
            if (w) w = co_await (*auth)->shutdown();
            if (!w) KLOG_WARN(kLog, "send auth packet failed: {}", w.error().one_line());
        }
    }
    // Prepares the receiving side for UDP: datagrams or unidirectional streams, matching the mode
    // that connect_udp later announces.
    if (udp_mode_ == UdpMode::OverDatagram)
        spawn_datagram_loop(conn, state);
    else
        spawn_unistream_accept_loop(conn, handshake_limit_, state);
    Cached built{std::move(conn), std::move(dialed.keep), std::move(state)};
    co_return built;
}

// Returns the stream together with the connection it belongs to, because callers need the UDP
// state or statistics of that very connection. Only a failed open is retried; an error from
// get_connection is returned at once, and a second failed open is final.
awaitable<Result<std::pair<quic::QuicStreamPtr, ShadowQuicOutbound::Live>>> ShadowQuicOutbound::open_bistream() {
    KV_CO_TRY_ASSIGN(Live live, co_await get_connection());
    auto first = co_await live.conn->open_bi();
    if (first) co_return std::pair{std::move(first).value(), std::move(live)};
    KLOG_WARN(kLog, "Cached ShadowQuic connection invalid (bi-stream error: {}), reconnecting", first.error().one_line());
    {
        // Only the connection that failed: a fresh one another caller stored meanwhile stays.
        std::optional<Cached> dropped;
        std::lock_guard lock(cache_->mutex);
        if (cache_->entry && cache_->entry->conn == live.conn) dropped.swap(cache_->entry);
    }
    KV_CO_TRY_ASSIGN(Live fresh, co_await get_connection());
    auto second = co_await fresh.conn->open_bi();
    if (!second) co_return std::move(second).error().context("failed to open bistream after reconnection");
    co_return std::pair{std::move(second).value(), std::move(fresh)};
}

// Sends nothing itself: the target follows in handshake. The wrapper keeps the connection pointer
// so it can ask for the close reason when a read fails.
awaitable<Result<ProxyStream>> ShadowQuicOutbound::open_stream() {
    auto bistream = co_await open_bistream();
    // A connection that the server ended right after our credentials refused them.
    if (!bistream) co_return mark_unanswered(std::move(bistream).error());
    auto opened = std::move(bistream).value();
    auto s = opened.second.conn->path_stats();
    KLOG_INFO(kLog, "lost_packets: {}, sent_packets: {}, rtt: {}, mtu: {}", s.lost_packets, s.sent_packets,
              format_duration(s.rtt), s.mtu);
    co_return ProxyStream(std::make_unique<AnswerWatch>(std::move(opened.first), std::move(opened.second.conn)));
}

// Since no reply is awaited, success means only that the request was written and flushed. A
// refusal surfaces at the first read of the stream.
awaitable<Result<ProxyStream>> ShadowQuicOutbound::handshake(ProxyStream stream, const TargetAddr& target) {
    auto request = codec::encode_connect_request(target);
    KV_CO_TRY(co_await write_all(*stream, asio::buffer(request)));
    KV_CO_TRY(co_await stream->flush());
    co_return std::move(stream);
}

// The open request names only the UDP mode; the target goes to the association. Stream, connection
// and UDP state all come from the same open_bistream result and must stay matched.
awaitable<Result<std::shared_ptr<UdpSession>>> ShadowQuicOutbound::connect_udp(const TargetAddr& target) {
    KV_CO_TRY_ASSIGN(auto opened, co_await open_bistream());
    std::shared_ptr<quic::QuicStream> control(std::move(opened.first));
    auto request = codec::encode_udp_open(udp_mode_);
    KV_CO_TRY(co_await write_all(*control, asio::buffer(request)));
    KV_CO_TRY_ASSIGN(auto session, co_await start_client_association(opened.second.conn, opened.second.udp_state,
                                                                      std::move(control), udp_mode_, target));
    co_return std::shared_ptr<UdpSession>(std::move(session));
}

// Reads this side's own counters without asking the server, though it may first have to build a
// connection. Failure gives an empty result.
awaitable<std::optional<PathStats>> ShadowQuicOutbound::uplink_path_stats() {
    auto live = co_await get_connection();
    if (!live) co_return std::nullopt;
    co_return to_path_stats(live->conn->path_stats());
}

// Sets no time limit of its own, so the caller has to bound it. The result of the shutdown is
// ignored, since the reads that follow decide success.
awaitable<Result<PathStats>> request_server_stats(quic::QuicConnection& conn) {
    KV_CO_TRY_ASSIGN(auto stream, co_await conn.open_bi());
    KV_CO_TRY(co_await write_all(*stream, asio::buffer(codec::kConnStatsRequest)));
    (void)co_await stream->shutdown();
    uint8_t tag = 0;
    KV_CO_TRY(co_await read_exact(*stream, asio::buffer(&tag, 1)));
    if (tag != 0) co_return Error(fmt::format("server returned error tag: {}", tag));
    // The reply size includes the tag byte already read, hence one less.
    std::array<uint8_t, codec::kStatsReplySize - 1> body{};
    KV_CO_TRY(co_await read_exact(*stream, asio::buffer(body)));
    auto s = codec::decode_stats_body(body);
    co_return PathStats{.lost_packets = s.lost_packets, .sent_packets = s.sent_packets, .mtu = s.mtu,
                        .rtt = static_cast<float>(s.rtt_ms)};
}

awaitable<std::optional<PathStats>> ShadowQuicOutbound::downlink_path_stats() {
    auto live = co_await get_connection();
    if (!live) co_return std::nullopt;
    // The 3 s cover only the query, not the connection build before it. live holds the connection
    // for as long as the request uses its reference.
    auto r = co_await with_timeout(request_server_stats(*live->conn), kDownlinkStatsLimit);
    if (!r) {
        KLOG_DEBUG(kLog, "downlink stats query timed out after {}s", kDownlinkStatsLimit.count());
        co_return std::nullopt;
    }
    if (!*r) {
        KLOG_DEBUG(kLog, "downlink stats query failed: {}", r->error().one_line());
        co_return std::nullopt;
    }
    co_return std::move(*r).value();
}

}  // namespace korvane::proxy
