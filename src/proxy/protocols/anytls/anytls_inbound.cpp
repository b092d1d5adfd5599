#include "proxy/protocols/anytls/anytls_inbound.hpp"

#include <cstring>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "proxy/protocols/anytls/anytls_read_budget.hpp"
#include "proxy/inbound/listener.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/router/router.hpp"
#include "proxy/router/udp_relay.hpp"
#include "proxy/timeout.hpp"
#include "proxy/tls_stream.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"
#include "utils/log_task_end.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::anytls";
// Frames already queued leave together up to about one TLS record.
constexpr size_t kWriteBatch = 16 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(5);

Error session_closed() { return Error(ErrorKind::reset, "session closed"); }

awaitable<bool> shut_down_stream(std::shared_ptr<AsyncStream> s) {
    auto r = co_await s->shutdown();
    co_return r.ok();
}

// Takes frames in order and writes what is queued at once as one write, flushed. Ends when no
// sender is left or at the first write error, which also closes the connection and lets the
// reading side read on, even with its budget spent, so that it ends too.
awaitable<void> anytls_inbound_write_loop(std::shared_ptr<AsyncStream> tls, std::shared_ptr<AnytlsWriteChannel> channel,
                                          AnytlsReadBudget read_budget) {
    // Writers held back by the backlog must not wait for a loop that has ended.
    struct CloseBacklog {
        ByteBacklog& backlog;
        ~CloseBacklog() { backlog.close(); }
    } close_backlog{channel->backlog};
    std::vector<uint8_t> batch;
    for (;;) {
        auto next = co_await channel->frames.pop();
        if (!next || !*next) break;
        batch.clear();
        size_t payload = (*next)->size();
        append_frame(batch, **next);
        while (batch.size() < kWriteBatch) {
            auto more = channel->frames.try_pop();
            if (!more) break;
            payload += more->size();
            append_frame(batch, *more);
        }
        auto r = co_await write_all(*tls, asio::buffer(batch));
        if (r) r = co_await tls->flush();
        if (!r) {
            KLOG_DEBUG(kLog, "Anytls inbound session write loop ended: {}", r.error().one_line());
            channel->frames.close_and_clear();
            tls->close_with_reset();
            read_budget.close();
            co_return;
        }
        channel->backlog.remove(payload);
    }
    (void)co_await with_timeout(shut_down_stream(tls), kCloseGrace);
}

awaitable<Result<void>> read_preface(AnytlsFrameReader& reader, const PasswordHash& expected, SocketAddr client) {
    PasswordHash got{};
    KV_CO_TRY(co_await reader.read_exact(got));
    if (!hashes_equal(got, expected)) {
        KLOG_WARN(kLog, "Anytls inbound auth failed from {}: password mismatch", client);
        co_return Error("auth failed: password mismatch");
    }
    std::array<uint8_t, 2> len{};
    KV_CO_TRY(co_await reader.read_exact(len));
    std::vector<uint8_t> padding(static_cast<size_t>((len[0] << 8) | len[1]));
    KV_CO_TRY(co_await reader.read_exact(padding));
    co_return Result<void>{};
}

enum class EntryState { Pending, WaitingUot, Active };
struct StreamEntry {
    EntryState state = EntryState::Pending;
    std::shared_ptr<ServerStreamQueue> data;  // Active only
};

void end_entry(StreamEntry& entry) {
    if (entry.data) entry.data->close();
}

}  // namespace

AnytlsStream::AnytlsStream(SharedFrameSender tx, std::shared_ptr<ServerStreamQueue> rx, uint32_t stream_id)
    : tx_(std::move(tx)), rx_(std::move(rx)), stream_id_(stream_id) {}

AnytlsStream::~AnytlsStream() {
    // The client's side of a stream the router dropped (its outbound failed, say) must end too.
    if (!shut_down_) tx_->send(AnytlsFrame::control(AnytlsCommand::Fin, stream_id_));
    // Nobody will read what is queued, nor what still comes for it: the session's budget gets it back.
    rx_->close_and_clear();
}

awaitable<Result<size_t>> AnytlsStream::read_some(asio::mutable_buffer buf) {
    for (;;) {
        if (pending_.size() > 0) co_return pending_.take(buf.data(), buf.size());
        auto next = co_await rx_->pop();
        if (!next) co_return std::move(next).error();
        if (!*next) co_return size_t{0};
        StreamMessage& msg = **next;
        if (msg.kind == StreamMessage::Kind::Error)
            co_return Error(msg.error_kind, msg.data ? utf8_lossy(*msg.data) : std::string("stream error"));
        if (msg.kind == StreamMessage::Kind::Data) pending_.set(std::move(msg.data));
    }
}

awaitable<Result<size_t>> AnytlsStream::write_some(asio::const_buffer buf) {
    if (!co_await tx_->room()) co_return Error(ErrorKind::cancelled, "write cancelled");
    size_t n = std::min(buf.size(), kMaxFrameData);
    if (!tx_->send(AnytlsFrame::with(AnytlsCommand::Psh, stream_id_, {static_cast<const uint8_t*>(buf.data()), n})))
        co_return session_closed();
    co_return n;
}

awaitable<Result<void>> AnytlsStream::flush() { co_return Result<void>{}; }

awaitable<Result<void>> AnytlsStream::shutdown() {
    if (!shut_down_) {
        shut_down_ = true;
        tx_->send(AnytlsFrame::control(AnytlsCommand::Fin, stream_id_));
    }
    co_return Result<void>{};
}

AnytlsUdpOverTcp::AnytlsUdpOverTcp(TargetAddr client, TargetAddr destination, bool is_connect, SharedFrameSender tx,
                                   std::shared_ptr<ServerStreamQueue> rx, uint32_t stream_id)
    : client_(std::move(client)), destination_(std::move(destination)), is_connect_(is_connect), tx_(std::move(tx)),
      rx_(std::move(rx)), stream_id_(stream_id) {}

AnytlsUdpOverTcp::~AnytlsUdpOverTcp() {
    tx_->send(AnytlsFrame::control(AnytlsCommand::Fin, stream_id_));
    rx_->close_and_clear();
}

awaitable<Result<size_t>> AnytlsUdpOverTcp::send_to(Payload payload, const TargetAddr& src, const TargetAddr&) {
    KV_CO_TRY_ASSIGN(auto packet, encode_uot_packet(is_connect_ ? nullptr : &src, *payload));
    size_t n = packet.size();
    if (!tx_->send(AnytlsFrame{stream_id_, AnytlsCommand::Psh, std::make_shared<const std::vector<uint8_t>>(std::move(packet))}))
        co_return Error("UDP write closed");
    co_return n;
}

awaitable<Result<UdpPacket>> AnytlsUdpOverTcp::recv_from() {
    for (;;) {
        KV_CO_TRY_ASSIGN(auto cut, cut_uot_packet(buffer_, is_connect_));
        if (cut) {
            std::span<const uint8_t> bytes(buffer_);
            UdpPacket packet{client_, cut->addr ? std::move(*cut->addr) : destination_,
                             make_payload(bytes.subspan(cut->payload_offset, cut->payload_len))};
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut->total));
            co_return packet;
        }
        auto next = co_await rx_->pop();
        if (!next) co_return std::move(next).error();
        if (!*next) co_return Error("UDP stream closed");
        StreamMessage& msg = **next;
        if (msg.kind == StreamMessage::Kind::Error)
            co_return Error(msg.error_kind, msg.data ? utf8_lossy(*msg.data) : std::string("UDP stream closed"));
        if (msg.data) buffer_.insert(buffer_.end(), msg.data->begin(), msg.data->end());
    }
}

awaitable<Result<void>> anytls_server_session(std::shared_ptr<AsyncStream> tls, AnytlsServerParams params,
                                              AnytlsStreamHandlers handlers) {
    const SocketAddr client = params.client_addr;
    AnytlsFrameReader reader(*tls);
    auto preface = co_await with_timeout(read_preface(reader, params.password_hash, client), params.preface_limit);
    if (!preface) co_return Error(ErrorKind::timeout, "no authentication preface within 30s of the TLS handshake");
    KV_CO_TRY(std::move(*preface));
    KLOG_DEBUG(kLog, "Anytls inbound auth success from {}", client);

    KV_CO_TRY_ASSIGN(AnytlsFrame first, co_await reader.read_frame());
    if (first.cmd != AnytlsCommand::Settings) {
        std::string text = fmt::format("expected cmdSettings, got cmd={}", command_name(first.cmd));
        KV_CO_TRY(co_await AnytlsFrame::with_text(AnytlsCommand::Alert, 0, text).write_to(*tls));
        co_return Error(text);
    }
    uint8_t version = parse_client_version(first.bytes());
    KLOG_DEBUG(kLog, "Anytls inbound client settings from {}: {}", client, utf8_lossy(first.bytes()));

    auto channel = std::make_shared<AnytlsWriteChannel>();
    auto tx = std::make_shared<AnytlsFrameSender>(channel);
    if (version >= 2)
        KV_CO_TRY(co_await AnytlsFrame::with_text(AnytlsCommand::ServerSettings, 0, kServerSettingsText).write_to(*tls));
    AnytlsReadBudget budget;
    asio::co_spawn(co_await asio::this_coro::executor, anytls_inbound_write_loop(tls, channel, budget),
                   LogTaskEnd{kLog, "Anytls inbound write loop"});

    std::unordered_map<uint32_t, StreamEntry> streams;
    bool clean_end = false;
    for (;;) {
        // While the streams hold the whole budget nothing more is read, control frames included.
        if (!co_await budget.wait_for_room()) break;
        auto frame = co_await reader.read_frame();
        if (!frame) {
            clean_end = reader.ended_between_frames();
            break;
        }
        const uint32_t id = frame->stream_id;
        switch (frame->cmd) {
            case AnytlsCommand::Waste: break;
            case AnytlsCommand::Syn: {
                if (auto it = streams.find(id); it != streams.end()) end_entry(it->second);
                streams[id] = StreamEntry{};
                tx->send(AnytlsFrame::control(AnytlsCommand::SynAck, id));
                break;
            }
            case AnytlsCommand::Psh: {
                auto it = streams.find(id);
                if (it == streams.end()) break;
                StreamEntry& entry = it->second;
                auto drop = [&] {
                    tx->send(AnytlsFrame::control(AnytlsCommand::Fin, id));
                    streams.erase(it);
                };
                if (entry.state == EntryState::Active) {
                    entry.data->push({StreamMessage::Kind::Data, budget.charge(frame->data)});
                } else if (entry.state == EntryState::Pending) {
                    auto target = parse_syn_target(frame->bytes());
                    if (!target) {
                        KLOG_WARN(kLog, "Anytls inbound bad target from {}: {}", client, target.error().one_line());
                        drop();
                    } else if (is_uot_magic(*target)) {
                        entry.state = EntryState::WaitingUot;
                    } else {
                        entry.state = EntryState::Active;
                        entry.data = std::make_shared<ServerStreamQueue>();
                        handlers.tcp(std::make_unique<AnytlsStream>(tx, entry.data, id), std::move(target).value());
                    }
                } else if (frame->size() == 0) {
                    KLOG_WARN(kLog, "Anytls inbound empty UoT request from {}", client);
                    drop();
                } else {
                    auto request = parse_uot_request(frame->bytes());
                    if (!request) {
                        KLOG_WARN(kLog, "Anytls inbound bad UoT request from {}: {}", client, request.error().one_line());
                        drop();
                        break;
                    }
                    entry.state = EntryState::Active;
                    entry.data = std::make_shared<ServerStreamQueue>();
                    if (request->used < frame->size())
                        entry.data->push({StreamMessage::Kind::Data,
                                          budget.charge(std::make_shared<const std::vector<uint8_t>>(
                                              frame->data->begin() + static_cast<std::ptrdiff_t>(request->used),
                                              frame->data->end()))});
                    auto session = std::make_shared<AnytlsUdpOverTcp>(TargetAddr(client), request->destination,
                                                                      request->is_connect, tx, entry.data, id);
                    handlers.udp(std::move(session), request->destination);
                }
                break;
            }
            case AnytlsCommand::Fin:
                if (auto it = streams.find(id); it != streams.end()) {
                    end_entry(it->second);
                    streams.erase(it);
                }
                break;
            case AnytlsCommand::Alert:
                KLOG_WARN(kLog, "Anytls inbound alert from {}: {}", client, utf8_lossy(frame->bytes()));
                clean_end = true;
                goto ended;
            case AnytlsCommand::HeartRequest: tx->send(AnytlsFrame::control(AnytlsCommand::HeartResponse, 0)); break;
            case AnytlsCommand::Settings:
            case AnytlsCommand::UpdatePaddingScheme:
            case AnytlsCommand::SynAck:
            case AnytlsCommand::HeartResponse:
            case AnytlsCommand::ServerSettings:
                KLOG_DEBUG(kLog, "Anytls inbound unknown cmd {} from {}", command_name(frame->cmd), client);
                break;
        }
    }
ended:
    // Streams still open were cut unless the client ended cleanly: their readers must not take
    // the cut for a complete transfer.
    for (auto& [id, entry] : streams) {
        if (!entry.data) continue;
        if (!clean_end) entry.data->push(StreamMessage::error(ErrorKind::reset, "session closed"));
        entry.data->close();
    }
    co_return Result<void>{};
}

AnytlsInbound::AnytlsInbound(std::string tag, InboundTlsOptions tls, std::chrono::seconds idle_timeout,
                             SocketAddr listen_addr, PasswordHash hash)
    : tag_(std::move(tag)), tls_(std::move(tls)), idle_timeout_(idle_timeout), listen_addr_(std::move(listen_addr)),
      hash_(hash) {}

Result<InboundPtr> AnytlsInbound::create(std::string tag, const config::InboundConfig& cfg) {
    if (!cfg.password) return Error("anytls inbound requires password");
    PasswordHash hash = password_hash(*cfg.password);
    KV_TRY_ASSIGN(InboundTlsOptions tls, inbound_tls_options(cfg));
    KV_TRY_ASSIGN(SocketAddr addr, listen_socket_addr(cfg, {"requires address", "requires port", "Invalid address"}));
    return InboundPtr(std::make_shared<AnytlsInbound>(std::move(tag), std::move(tls),
                                                      std::chrono::seconds(cfg.idle_timeout.value_or(60)),
                                                      addr, hash));
}

namespace {

constexpr auto kTlsHandshakeLimit = std::chrono::seconds(30);

log::SpanPtr anytls_span(const char* name, const std::string& tag, const SocketAddr& client) {
    return std::make_shared<log::LiveSpan>(
        name, std::initializer_list<log::LiveSpan::Declared>{
                  {"i", tag}, {"s", client.to_string()}, {"d", std::nullopt}, {"r", std::nullopt}, {"o", std::nullopt}});
}

awaitable<void> route_anytls_tcp_stream(RouterPtr router, ProxyStream stream, std::string tag, TargetAddr target,
                                        SocketAddr client) {
    auto span = anytls_span("tcp", tag, client);
    auto r = co_await route_and_relay(*router, std::move(stream), std::move(tag), std::move(target), nullptr, span);
    if (!r) KLOG_SPAN(span.get(), log::Level::Error, kLog, "Anytls inbound TCP routing error: {}", r.error().one_line());
}

awaitable<void> route_anytls_udp_stream(RouterPtr router, std::shared_ptr<UdpSession> session, std::string tag,
                                        TargetAddr destination, SocketAddr client, std::chrono::seconds idle_timeout) {
    auto span = anytls_span("udp", tag, client);
    auto r = co_await relay_udp_session(idle_timeout, std::move(router), std::move(session), TargetAddr(client),
                                        std::move(destination), std::move(tag), std::nullopt, nullptr, span);
    if (!r) KLOG_SPAN(span.get(), log::Level::Error, kLog, "Anytls inbound UDP routing error: {}", r.error().one_line());
}

awaitable<void> anytls_connection_task(ProxyStream tcp, SocketAddr client, TlsServerConfigPtr config, RouterPtr router,
                                       std::string tag, std::chrono::seconds idle_timeout, PasswordHash hash) {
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
    handlers.tcp = [=](ProxyStream stream, TargetAddr target) {
        asio::co_spawn(ex, route_anytls_tcp_stream(router, std::move(stream), tag, std::move(target), client),
                       LogTaskEnd{kLog, "Anytls inbound stream"});
    };
    handlers.udp = [=](std::shared_ptr<UdpSession> session, TargetAddr destination) {
        asio::co_spawn(ex, route_anytls_udp_stream(router, std::move(session), tag, std::move(destination), client, idle_timeout),
                       LogTaskEnd{kLog, "Anytls inbound UDP stream"});
    };
    auto r = co_await anytls_server_session(std::shared_ptr<AsyncStream>(std::move(*tls).value()),
                                            AnytlsServerParams{client, hash}, std::move(handlers));
    if (!r) KLOG_DEBUG(kLog, "Anytls inbound session ended for {}: {}", client, r.error().one_line());
}

}  // namespace

awaitable<Result<void>> AnytlsInbound::run() {
    InboundSettings settings;
    settings.listen_addr = listen_addr_;
    settings.idle_timeout = idle_timeout_;
    TlsServerConfigPtr config;
    ListenerOptions options;
    options.end_on_accept_error = false;
    options.accept_error_line = "Anytls inbound accept error: {}";
    options.on_bound = [&]() -> Result<void> {
        KV_TRY_ASSIGN(config, server_tls_config(tls_, kLog, "Anytls inbound: no TLS cert configured, generating self-signed certificate"));
        return {};
    };
    auto router = get_router();
    co_return co_await serve_listener(
        settings, kLog, "Anytls inbound listening on {}",
        [&](AcceptedConnection c) {
            KLOG_INFO(kLog, "Anytls inbound accept from {}", c.client_addr);
            auto ex = c.socket.get_executor();
            asio::co_spawn(ex,
                           anytls_connection_task(TcpStream::make(std::move(c.socket)), c.client_addr, config, router,
                                                  tag_, idle_timeout_, hash_),
                           LogTaskEnd{kLog, "Anytls inbound connection"});
        },
        options);
}

}  // namespace korvane::proxy
