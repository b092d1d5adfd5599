/*
 * Serves one client's AnyTLS session: it checks the password preface, then carries many TCP and
 * UDP streams over the one connection. After the handshake a spawned write loop does all the
 * writing, while the read loop runs in place, keeps the stream table and passes payload to each
 * stream's queue. A stream opens in steps: Syn makes a pending entry, the first Psh names the
 * target, and a UDP session needs one more Psh with its request. Only then does a handler get the
 * stream. Streams and session share the write channel, which closes when the last of them lets go
 * of its handle.
 */
#include "proxy/protocols/anytls/anytls_server_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "proxy/timeout.hpp"
#include "utils/constant_time_equal.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::anytls";
// Bounds the shutdown at the end of the write loop, so that a peer that doesn't respond can't keep
// the connection open.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// The server's words for the ends of a UDP-over-TCP stream; its session ends a stream by letting
// go of it, never with a Fin message.
constexpr UotEndWords kUotWords{"UDP stream closed", "UDP stream closed", ""};

// A client's TCP stream, which holds its place among the session's open streams until dropped.
class AnytlsServerStream final : public AnytlsStream {
public:
    AnytlsServerStream(std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx, uint32_t stream_id,
                       AnytlsStreamSlots::Slot slot)
        : AnytlsStream(std::move(tx), std::move(rx), stream_id), slot_(std::move(slot)) {}

private:
    // Moved here from the session's table entry, so the place stays taken after a Fin has removed
    // the entry, for as long as the handler keeps the stream.
    AnytlsStreamSlots::Slot slot_;
};

// Holds its own reference to the stream, so the connection lives as long as the shutdown does.
awaitable<bool> shut_down_stream(std::shared_ptr<AsyncStream> s) {
    auto r = co_await s->shutdown();
    co_return r.ok();
}

// A handle on the write channel that closes it when the last copy goes, so that the write loop
// still sends the last frames of streams that outlive the session's reading side, and then ends.
std::shared_ptr<AnytlsWriteChannel> sender_handle(std::shared_ptr<AnytlsWriteChannel> channel) {
    // The returned pointer has a reference count of its own. The write loop holds the channel
    // directly, and so doesn't count as a sender that keeps it open.
    AnytlsWriteChannel* raw = channel.get();
    return {raw, [channel = std::move(channel)](AnytlsWriteChannel*) { channel->close(); }};
}

// The preface is the password hash, a two-byte length and that much padding. The padding's content
// is ignored, but it must be read to its end, or the first frame header would be taken from the
// middle of it.
awaitable<Result<void>> read_preface(AnytlsFrameReader& reader, const PasswordHash& expected, SocketAddr client) {
    PasswordHash got{};
    KV_CO_TRY(co_await reader.read_exact(got));
    // The comparison takes the same time wherever the first difference lies, so its duration tells
    // nothing about the hash.
    if (!constant_time_equal(got, expected)) {
        KLOG_WARN(kLog, "Anytls inbound auth failed from {}: password mismatch", client);
        co_return Error("auth failed: password mismatch");
    }
    std::array<uint8_t, 2> len{};
    KV_CO_TRY(co_await reader.read_exact(len));
    // The length is big-endian: the bytes 0x01 0x2C mean 300, and the most is 65535. The buffer is
    // made only after the password has matched.
    std::vector<uint8_t> padding(static_cast<size_t>((len[0] << 8) | len[1]));
    KV_CO_TRY(co_await reader.read_exact(padding));
    co_return Result<void>{};
}

}  // namespace

// The slot gives its place back when its last copy goes. It holds the counter itself, so it may
// outlive the session. Check and increment are two steps, which relies on one caller at a time; a
// release in between only lowers the count.
AnytlsStreamSlots::Slot AnytlsStreamSlots::take() {
    if (count_->used.load() >= count_->limit) return nullptr;
    count_->used.fetch_add(1);
    return Slot(count_.get(), [count = count_](const void*) { count->used.fetch_sub(1); });
}

// The reader works on the stream that tls_ owns, so tls_ has to be declared before reader_.
AnytlsServerSession::AnytlsServerSession(std::shared_ptr<AsyncStream> tls, AnytlsServerParams params,
                                         AnytlsStreamHandlers handlers)
    : tls_(std::move(tls)), params_(std::move(params)), handlers_(std::move(handlers)), reader_(*tls_) {}

awaitable<Result<void>> AnytlsServerSession::run() {
    KV_CO_TRY_ASSIGN(uint8_t version, co_await handshake());
    auto channel = std::make_shared<AnytlsWriteChannel>();
    tx_ = sender_handle(channel);
    if (version >= 2) {
        // Written directly, before the write loop starts: there is no second writer yet, and the
        // settings reach the client ahead of any SynAck.
        const auto settings = AnytlsFrame::with_text(AnytlsCommand::ServerSettings, 0, kServerSettingsText);
        KV_CO_TRY(co_await write_frame(*tls_, settings));
    }
    // The loop gets shared pointers and a budget that shares its counter, so it can go on sending
    // for streams that are still open after run has returned.
    asio::co_spawn(co_await asio::this_coro::executor, write_loop(tls_, std::move(channel), budget_),
                   LogTaskEnd{kLog, "Anytls inbound write loop"});
    // How the reading ended is told to the streams, not to the caller: from here on run succeeds
    // even if the connection was cut.
    bool clean = co_await read_loop();
    end_streams(clean);
    co_return Result<void>{};
}

// There are two layers of failure: an empty outer value means the time limit passed, while the
// inner result holds a read error or a wrong password.
awaitable<Result<uint8_t>> AnytlsServerSession::handshake() {
    const SocketAddr& client = params_.client_addr;
    auto preface = co_await with_timeout(read_preface(reader_, params_.password_hash, client), params_.preface_limit);
    if (!preface) co_return Error(ErrorKind::timeout, "no authentication preface within 30s of the TLS handshake");
    KV_CO_TRY(std::move(*preface));
    KLOG_DEBUG(kLog, "Anytls inbound auth success from {}", client);

    KV_CO_TRY_ASSIGN(AnytlsFrame first, co_await reader_.read_frame());
    // The client's version comes from this frame, so nothing else is accepted first. The alert is
    // written directly because the write loop isn't running yet.
    if (first.cmd != AnytlsCommand::Settings) {
        std::string text = fmt::format("expected cmdSettings, got cmd={}", command_name(first.cmd));
        const auto alert = AnytlsFrame::with_text(AnytlsCommand::Alert, 0, text);
        KV_CO_TRY(co_await write_frame(*tls_, alert));
        co_return Error(text);
    }
    KLOG_DEBUG(kLog, "Anytls inbound client settings from {}: {}", client, utf8_lossy(first.bytes()));
    co_return parse_client_version(first.bytes());
}

// Gives true when the session ended cleanly, which is an end of input between two frames or an
// alert from the client. Anything else is a cut, and end_streams reports it to the streams still
// open.
awaitable<bool> AnytlsServerSession::read_loop() {
    for (;;) {
        // While the streams hold the whole budget nothing more is read, control frames included;
        // nor while the client leaves our answers unread.
        if (!co_await budget_.wait_for_room()) co_return false;
        if (!co_await tx_->answers.wait_for_room()) co_return false;
        auto header = co_await reader_.read_header();
        if (!header) co_return reader_.ended_between_frames();
        // A stream's payload goes to its reader as it comes, not as a frame.
        if (header->cmd == AnytlsCommand::Psh && header->len > 0) {
            auto it = streams_.find(header->stream_id);
            if (it != streams_.end() && it->second.state == StreamState::Active) {
                auto read = co_await deliver_payload(reader_, header->stream_id, it->second.data, budget_);
                if (!read) co_return false;
                continue;
            }
        }
        // The data is read even when its stream is unknown, since the next header begins right
        // behind it.
        auto data = co_await reader_.rest_of_data();
        if (!data) co_return false;
        const AnytlsFrame frame{header->stream_id, header->cmd, std::move(data).value()};
        if (frame.cmd == AnytlsCommand::Alert) {
            KLOG_WARN(kLog, "Anytls inbound alert from {}: {}", params_.client_addr, utf8_lossy(frame.bytes()));
            co_return true;
        }
        handle_frame(frame);
    }
}

void AnytlsServerSession::handle_frame(const AnytlsFrame& frame) {
    const uint32_t id = frame.stream_id;
    switch (frame.cmd) {
        case AnytlsCommand::Waste: break;
        case AnytlsCommand::Syn: on_syn(id); break;
        case AnytlsCommand::Psh: on_psh(frame); break;
        case AnytlsCommand::Fin:
            if (auto it = streams_.find(id); it != streams_.end()) {
                // The stream's reader shares the queue, so removing the entry alone would leave it
                // waiting. A stream that isn't active yet has no queue.
                if (it->second.data) it->second.data->close();
                streams_.erase(it);
            }
            break;
        case AnytlsCommand::HeartRequest:
            // Queued for the write loop, the connection's only writer by now. The read loop waits
            // on the answers' backlog, so a client that sends requests without reading the
            // responses is held back.
            tx_->push_answer(AnytlsFrame::control(AnytlsCommand::HeartResponse, 0));
            break;
        // An alert never gets this far, as the read loop ends on it. The others are logged and
        // ignored.
        case AnytlsCommand::Settings:
        case AnytlsCommand::Alert:
        case AnytlsCommand::UpdatePaddingScheme:
        case AnytlsCommand::SynAck:
        case AnytlsCommand::HeartResponse:
        case AnytlsCommand::ServerSettings:
            KLOG_DEBUG(kLog, "Anytls inbound unknown cmd {} from {}", command_name(frame.cmd), params_.client_addr);
            break;
    }
}

void AnytlsServerSession::on_syn(uint32_t id) {
    // A Syn for an id in use replaces the old stream. This comes before a slot is taken, so the
    // place of an entry still pending is free again for its successor.
    if (auto it = streams_.find(id); it != streams_.end()) {
        if (it->second.data) it->second.data->close();
        streams_.erase(it);
    }
    auto slot = slots_.take();
    if (!slot) {
        KLOG_DEBUG(kLog, "Anytls inbound refused stream {} from {}: {}", id, params_.client_addr, kTooManyStreams);
        // No entry is kept for a refused id, so any Psh the client has already sent for it is
        // dropped in on_psh.
        tx_->push_answer(AnytlsFrame::with_text(AnytlsCommand::SynAck, id, kTooManyStreams));
        tx_->push_answer(AnytlsFrame::control(AnytlsCommand::Fin, id));
        return;
    }
    // When a handler drops its stream before the client sends Fin, the slot is returned but the
    // entry stays. Sweeping only at twice the limit bounds such leftovers without a scan on each
    // Syn.
    if (streams_.size() >= 2 * kSessionStreamLimit) forget_dropped_streams();
    streams_[id] = Entry{StreamState::Pending, nullptr, std::move(slot)};
    // Confirms the stream only; the target isn't known until the first Psh.
    tx_->push_answer(AnytlsFrame::control(AnytlsCommand::SynAck, id));
}

// Entries without a queue are still being opened and are kept.
void AnytlsServerSession::forget_dropped_streams() {
    // A dropped stream has closed its queue; the session closes one only as it forgets it.
    std::erase_if(streams_, [](const auto& e) { return e.second.data && e.second.data->is_closed(); });
}

void AnytlsServerSession::on_psh(const AnytlsFrame& frame) {
    auto it = streams_.find(frame.stream_id);
    // Not an error: the client may have sent this before it learned that the stream was refused.
    if (it == streams_.end()) return;
    switch (it->second.state) {
        case StreamState::Pending: open_stream(it, frame); break;
        case StreamState::WaitingUot: open_uot(it, frame); break;
        // Only an empty Psh comes here, because the read loop delivers the payload of active
        // streams itself.
        case StreamState::Active: it->second.data->push(StreamMessage::payload(budget_.charge(frame.data))); break;
    }
}

void AnytlsServerSession::open_stream(Entries::iterator it, const AnytlsFrame& frame) {
    auto target = parse_syn_target(frame.bytes());
    if (!target) {
        KLOG_WARN(kLog, "Anytls inbound bad target from {}: {}", params_.client_addr, target.error().one_line());
        refuse(it);
        return;
    }
    Entry& entry = it->second;
    // This target is a marker for UDP over TCP. No handler is called yet, as the real destination
    // comes in the next Psh.
    if (is_uot_magic(*target)) {
        entry.state = StreamState::WaitingUot;
        return;
    }
    // State and queue are set before the handler runs, so the stream it gets is complete. The slot
    // goes with the stream, and the entry no longer holds a place.
    entry.state = StreamState::Active;
    entry.data = std::make_shared<StreamQueue>();
    handlers_.tcp(std::make_unique<AnytlsServerStream>(tx_, entry.data, it->first, std::move(entry.slot)),
                  std::move(target).value());
}

void AnytlsServerSession::open_uot(Entries::iterator it, const AnytlsFrame& frame) {
    const SocketAddr& client = params_.client_addr;
    if (frame.size() == 0) {
        KLOG_WARN(kLog, "Anytls inbound empty UoT request from {}", client);
        refuse(it);
        return;
    }
    auto request = parse_uot_request(frame.bytes());
    if (!request) {
        KLOG_WARN(kLog, "Anytls inbound bad UoT request from {}: {}", client, request.error().one_line());
        refuse(it);
        return;
    }
    Entry& entry = it->second;
    entry.state = StreamState::Active;
    // The queue is filled before the handler gets the session, so leftover bytes come ahead of
    // later frames. If the request uses 20 bytes of a 60-byte frame, the other 40 are queued and
    // charged to the budget.
    entry.data = std::make_shared<StreamQueue>();
    // Packet bytes after the request in its frame are the first of the stream's data.
    if (request->used < frame.size())
        entry.data->push(StreamMessage::payload(budget_.charge(frame.data.from(request->used))));
    auto session = std::make_shared<AnytlsUdpOverTcp>(TargetAddr(client), request->destination, request->is_connect,
                                                      tx_, entry.data, it->first, std::move(entry.slot));
    handlers_.udp(std::move(session), request->destination);
}

// Meant for entries not yet active: they have no queue to close, and erasing them gives back their
// slot. The iterator is invalid afterwards, so callers return at once.
void AnytlsServerSession::refuse(Entries::iterator it) {
    tx_->push_answer(AnytlsFrame::control(AnytlsCommand::Fin, it->first));
    streams_.erase(it);
}

void AnytlsServerSession::end_streams(bool clean) {
    // Streams still open were cut unless the client ended cleanly: their readers must not take
    // the cut for a complete transfer.
    auto cut = clean ? nullptr : std::make_shared<const Error>(ErrorKind::reset, "session closed");
    for (auto& [id, entry] : streams_) {
        if (!entry.data) continue;
        // The failure is queued ahead of the close, so that the reader meets an error and not a
        // plain end.
        if (cut) entry.data->push(StreamMessage::failure(cut));
        entry.data->close();
    }
}

// Takes every frame queued and writes them as one batch, flushed. Ends when no sender is left or
// at the first write error, which also closes the connection and lets the reading side read on,
// even with its budget spent, so that it ends too.
awaitable<void> AnytlsServerSession::write_loop(std::shared_ptr<AsyncStream> tls,
                                                std::shared_ptr<AnytlsWriteChannel> channel,
                                                AnytlsReadBudget read_budget) {
    // Writers held back by the backlog must not wait for a loop that has ended.
    struct CloseBacklog {
        AnytlsWriteChannel& channel;
        // As a destructor it runs on each way out of the loop, also when the coroutine is
        // destroyed while waiting.
        ~CloseBacklog() {
            channel.backlog.close();
            channel.answers.close();
        }
    } close_backlog{*channel};
    for (;;) {
        auto next = co_await channel->take();
        if (!next || !*next) break;
        auto r = co_await write_batch(*tls, **next, 0, channel->backlog);
        // Given back only after the write, not when the batch is taken, so answers the client is
        // slow to accept go on counting against the read loop.
        channel->answers.remove((*next)->answer_bytes());
        if (!r) {
            KLOG_DEBUG(kLog, "Anytls inbound session write loop ended: {}", r.error().one_line());
            channel->close_and_clear();
            tls->close_with_reset();
            read_budget.close();
            co_return;
        }
    }
    (void)co_await with_timeout(shut_down_stream(tls), kCloseGrace);
}

awaitable<Result<void>> anytls_server_session(std::shared_ptr<AsyncStream> tls, AnytlsServerParams params,
                                              AnytlsStreamHandlers handlers) {
    // The session lives in this coroutine's frame. When it goes its channel handle goes too, and
    // the write loop ends once the remaining streams have dropped theirs.
    AnytlsServerSession session(std::move(tls), std::move(params), std::move(handlers));
    auto ended = co_await session.run();
    co_return ended;
}

AnytlsUdpOverTcp::AnytlsUdpOverTcp(TargetAddr client, TargetAddr destination, bool is_connect,
                                   std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx,
                                   uint32_t stream_id, AnytlsStreamSlots::Slot slot)
    : client_(std::move(client)), destination_(std::move(destination)),
      stream_(std::move(tx), std::move(rx), stream_id, is_connect, kUotWords), slot_(std::move(slot)) {}

// In connect mode the packet carries no address, since the request has fixed the peer. The result
// is the size of the encoded packet, so it can be larger than the payload.
awaitable<Result<size_t>> AnytlsUdpOverTcp::send_to(Payload payload, const TargetAddr& src, const TargetAddr&) {
    KV_CO_TRY_ASSIGN(auto packet, encode_uot_packet(stream_.is_connect() ? nullptr : &src, *payload));
    size_t n = packet.size();
    if (!stream_.end().send_data(packet)) co_return Error("UDP write closed");
    co_return n;
}

awaitable<Result<UdpPacket>> AnytlsUdpOverTcp::recv_from() {
    KV_CO_TRY_ASSIGN(auto packet, co_await stream_.recv());
    // A packet without an address of its own goes to the destination named in the request.
    co_return UdpPacket{client_, packet.addr ? std::move(*packet.addr) : destination_, std::move(packet.payload)};
}

}  // namespace korvane::proxy
