/*
 * Runs the client end of one multiplexed connection. Streams and UDP sessions queue frames on
 * write_, write_loop sends them with padding, and read_loop routes what the server sends to the
 * StreamQueue registered in streams_ under the frame's stream id. A stream is registered by
 * open_stream and stays there until its owner is dropped and calls release_stream. Either loop
 * ending calls fail, which closes the channel, gives open streams an error and so brings the other
 * loop to its end.
 */
#include "proxy/protocols/anytls/anytls_session.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "proxy/codec/address_codec.hpp"
#include "proxy/timeout.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::proxy::outbound::anytls";
// How long a closing session waits for its close to be sent and for the server to close in turn.
constexpr auto kCloseGrace = std::chrono::seconds(5);

awaitable<bool> shut_down_quietly(std::shared_ptr<AsyncStream> s) {
    auto r = co_await s->shutdown();
    co_return r.ok();
}

// Gives a value so that write_loop can tell a fired signal from a wait that ran out of time.
awaitable<bool> wait_signal(CancelSignal s) {
    co_await s.wait();
    co_return true;
}

// The client's words for the ends of a UDP-over-TCP stream.
constexpr UotEndWords kUotWords{"UDP stream channel closed", "UDP stream closed by remote", "UDP stream error"};

}  // namespace

AnytlsSession::AnytlsSession(uint64_t seq, PaddingScheme scheme, IdleHook on_idle)
    : seq_(seq), padding_(std::move(scheme)), on_idle_(std::move(on_idle)) {}

// Each coroutine holds its own pointers to the session and the transport, so both live until the
// second loop has ended, even if no stream or caller keeps them. The transport is moved only into
// the second spawn, as the first still needs its copy.
void AnytlsSession::start(const std::shared_ptr<AnytlsSession>& session, std::shared_ptr<AsyncStream> transport,
                          const asio::any_io_executor& ex) {
    asio::co_spawn(ex, write_loop(session, transport), LogTaskEnd{kLog, "Anytls session write loop"});
    asio::co_spawn(ex, read_loop(session, std::move(transport)), LogTaskEnd{kLog, "Anytls session read loop"});
}

Result<AnytlsSession::OpenedStream> AnytlsSession::open_stream(const TargetAddr& target) {
    // Ids count up from 1; id 0 is what Settings and HeartResponse carry, which belong to no
    // stream.
    uint32_t id = next_stream_id_.fetch_add(1);
    auto receiver = std::make_shared<StreamQueue>();
    {
        std::lock_guard lock(streams_mutex_);
        // The counter wraps after 4294967295, so an id can come round again while an old stream
        // still has the entry. That stream's queue is closed before the new one replaces it.
        if (auto old = streams_.find(id); old != streams_.end()) old->second->close();
        // Registered before the Syn is queued, so a quick answer finds its queue. It also settles
        // a race with the session's end: fail and close shut write_ before end_streams copies the
        // map, so a stream opened meanwhile either is in that copy or has its push refused below.
        streams_[id] = receiver;
    }
    std::vector<uint8_t> addr;
    codec::encode_addr(codec::AddrForm::Socks, target, addr);
    if (!queue_frame(AnytlsFrame::control(AnytlsCommand::Syn, id)) ||
        !queue_frame(AnytlsFrame::with(AnytlsCommand::Psh, id, addr))) {
        receiver->close();
        {
            std::lock_guard lock(streams_mutex_);
            streams_.erase(id);
        }
        return Error(ErrorKind::reset, "session write channel closed");
    }
    // The pointer aims at write_ but shares ownership of the whole session, so a stream that holds
    // only its sender still keeps the session alive.
    return OpenedStream{id, std::move(receiver), std::shared_ptr<AnytlsWriteChannel>(shared_from_this(), &write_)};
}

bool AnytlsSession::queue_frame(AnytlsFrame frame) { return write_.push(std::move(frame)); }

size_t AnytlsSession::stream_count() const {
    std::lock_guard lock(streams_mutex_);
    return streams_.size();
}

void AnytlsSession::release_stream(uint32_t stream_id) {
    bool idle = false;
    {
        std::lock_guard lock(streams_mutex_);
        // A second release of the same id stops here, so it cannot report the session idle again.
        if (streams_.erase(stream_id) == 0) return;
        idle = streams_.empty();
    }
    // The hook runs after the lock is released, so it may call stream_count or close, which take
    // the same mutex. A closed session is not reported.
    if (idle && !closed() && on_idle_) on_idle_(shared_from_this());
}

void AnytlsSession::end_streams(const Error& reason) {
    std::unordered_map<uint32_t, std::shared_ptr<StreamQueue>> streams;
    {
        // The queues are copied so that nothing is pushed while the mutex is held. The entries
        // themselves stay until each stream is released.
        std::lock_guard lock(streams_mutex_);
        streams = streams_;
    }
    // A stream that has its Fin reads its end first; any other learns the session is gone, so a
    // cut transfer never looks complete. A session the server never answered has cut nothing:
    // its streams learn that it went unanswered.
    auto error = std::make_shared<const Error>(
        reason.is(ErrorKind::unanswered) ? reason : reason.with_kind(ErrorKind::reset));
    for (auto& [id, q] : streams) {
        // The failure must go in before the close: AnytlsStream::read_some takes a queue that ends
        // without a message as a normal end of file.
        q->push(StreamMessage::failure(error));
        q->close();
    }
}

void AnytlsSession::fail(const Error& reason) {
    // Set first, so that streams released in response to the errors below do not offer a dying
    // session as idle. Both loops finish by calling fail, so this can run more than once.
    closed_.store(true);
    write_.close_and_clear();
    write_.backlog.close();
    read_budget_.close();
    end_streams(reason);
    close_signal_.cancel();
}

void AnytlsSession::close() {
    closed_.store(true);
    // New frames are turned away but queued ones stay. The write loop drains them, then finds the
    // channel ended and calls fail, which completes the teardown.
    write_.close();
    // The read loop must read on to see the server's close, whatever the streams still hold.
    read_budget_.close();
    end_streams(Error(ErrorKind::reset, "session closed"));
    close_signal_.cancel();
}

awaitable<void> AnytlsSession::write_loop(std::shared_ptr<AnytlsSession> session, std::shared_ptr<AsyncStream> writer) {
    AnytlsWriteChannel& channel = session->write_;
    // Everything queued before the first Psh leaves with it as one packet; while the padding
    // lasts each later frame is a padded packet of its own; after that every batch goes whole.
    bool buffering = true;
    // Holds the bytes of the packet being built. It outlives a batch, because Settings may be
    // taken well before the first Psh arrives.
    std::vector<uint8_t> run;
    size_t run_payload = 0;
    for (;;) {
        auto next = co_await channel.take();
        if (!next || !*next) break;
        const AnytlsWriteBatch& batch = **next;
        size_t first = 0;
        size_t pos = 0;
        Result<void> r;
        // For a first batch of Settings, Syn, Psh, Fin, the first two only grow run, and the Psh
        // ends the buffering and sends all three together. At index 3 send_padding is read again:
        // if it still holds, the Fin goes as its own padded packet, otherwise write_batch starts
        // from first = 3.
        for (; r && first < batch.frames.size() && (buffering || session->padding_.send_padding); ++first) {
            const auto& mark = batch.frames[first];
            batch.copy_out(pos, mark.size, run);
            pos += mark.size;
            run_payload += mark.payload;
            if (buffering) {
                if (mark.cmd != AnytlsCommand::Psh) continue;
                buffering = false;
            }
            r = co_await write_with_padding(*writer, session->padding_, run);
            run.clear();
            // Payload counts against the backlog until its write has returned, which is what holds
            // back streams waiting for room when the connection is slow.
            channel.backlog.remove(run_payload);
            run_payload = 0;
        }
        if (r) r = co_await write_batch(*writer, batch, first, channel.backlog);
        if (!r) {
            KLOG_DEBUG(kLog, "Anytls write_with_padding error: {}", r.error().one_line());
            break;
        }
    }
    // Reached after a clean drain as well as after an error, so streams opened late are ended too.
    session->fail(Error(ErrorKind::reset, "session closed"));
    // A close the server sees, then a bounded wait for it to close in turn; the read loop ends then.
    (void)co_await with_timeout(shut_down_quietly(writer), kCloseGrace);
    // Each of the two waits has its own five seconds, so the reset comes about ten seconds after
    // the loop at the latest. It frees a read loop whose server never closes.
    auto ended = co_await with_timeout(wait_signal(session->read_done_), kCloseGrace);
    if (!ended) writer->close_with_reset();
}

awaitable<void> AnytlsSession::read_loop(std::shared_ptr<AnytlsSession> session, std::shared_ptr<AsyncStream> reader) {
    AnytlsFrameReader frames(*reader);
    Error ended;
    bool answered = false;  // a frame has come: the server took the password
    // Adds which part of the frame was being read, except for a bad command. Only a failure at the
    // Cmd part of the very first header counts as unanswered; a connection cut further into that
    // header has had some answer and keeps its own kind.
    auto failed = [&](Error e) {
        Error out = frames.bad_command() ? std::move(e) : std::move(e).context(std::string(frame_part_context(frames.failed_part())));
        // A server that refuses the password sends no frame at all before it closes.
        if (!answered && !frames.bad_command() && frames.failed_part() == FramePart::Cmd)
            out = mark_unanswered(std::move(out));
        return out;
    };
    for (;;) {
        // While the streams hold the whole budget nothing more is read, control frames included.
        if (!co_await session->read_budget_.wait_for_room()) {
            ended = Error(ErrorKind::cancelled, "read loop cancelled");
            break;
        }
        auto header = co_await frames.read_header();
        if (!header) {
            ended = failed(std::move(header).error());
            break;
        }
        answered = true;
        // A stream's payload goes to its reader as it comes, not as a frame.
        if (header->cmd == AnytlsCommand::Psh && header->len > 0) {
            if (auto q = session->stream_queue(header->stream_id)) {
                auto read = co_await deliver_payload(frames, header->stream_id, std::move(q), session->read_budget_);
                if (!read) {
                    ended = failed(std::move(read).error());
                    break;
                }
                // deliver_payload may go on into the stream's next frames and gives how many it
                // took. Three Psh frames read in one call add 3, just as three passes through the
                // end of this loop would.
                session->padding_.packet_counter.fetch_add(*read);
                continue;
            }
        }
        // The data is read even when no stream wants it, as for a Psh to a released id; otherwise
        // the next header would be read from the middle of this payload.
        auto data = co_await frames.rest_of_data();
        if (!data) {
            ended = failed(std::move(data).error());
            break;
        }
        const AnytlsFrame frame{header->stream_id, header->cmd, std::move(data).value()};
        // An alert ends the session here and does not reach handle_frame. Its text becomes the
        // error that fail passes to the open streams.
        if (frame.cmd == AnytlsCommand::Alert) {
            std::string text = utf8_lossy(frame.bytes());
            KLOG_WARN(kLog, "Anytls session {} received alert: {}", session->seq_, text);
            ended = Error(fmt::format("server alert: {}", text));
            break;
        }
        session->handle_frame(frame);
        session->padding_.packet_counter.fetch_add(1);
    }
    KLOG_DEBUG(kLog, "Anytls session {} read loop ended: {}", session->seq_, ended.one_line());
    // Fired before fail wakes the write loop, whose wait for this loop is then already over.
    session->read_done_.cancel();
    session->fail(ended);
}

// Gives a shared copy, so the queue stays valid after the lock is released even if the stream is
// dropped meanwhile. Null for an id that is not registered.
std::shared_ptr<StreamQueue> AnytlsSession::stream_queue(uint32_t stream_id) const {
    std::lock_guard lock(streams_mutex_);
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second;
}

void AnytlsSession::handle_frame(const AnytlsFrame& frame) {
    auto stream = [&] { return stream_queue(frame.stream_id); };
    switch (frame.cmd) {
        case AnytlsCommand::Waste:
        case AnytlsCommand::HeartResponse: break;
        case AnytlsCommand::Psh:
            // read_loop delivers the payload of registered streams itself, so a Psh that comes
            // here is empty or had no stream when it was looked up.
            if (auto q = stream()) q->push(StreamMessage::payload(read_budget_.charge(frame.data)));
            break;
        case AnytlsCommand::Fin:
            // The server's Fin ends only the reading side. The entry stays, and the client may go
            // on writing until it sends its own Fin.
            if (auto q = stream()) q->push(StreamMessage::fin());
            break;
        case AnytlsCommand::SynAck:
            // An empty SynAck means the stream was accepted and needs no action; any text is the
            // reason for a refusal, which the stream's next read gives as an error.
            if (frame.size() > 0)
                if (auto q = stream())
                    q->push(StreamMessage::failure(std::make_shared<const Error>(ErrorKind::refused, utf8_lossy(frame.bytes()))));
            break;
        case AnytlsCommand::HeartRequest: queue_frame(AnytlsFrame::control(AnytlsCommand::HeartResponse, 0)); break;
        case AnytlsCommand::UpdatePaddingScheme: {
            auto scheme = PaddingScheme::parse(frame.bytes());
            // A scheme that does not parse leaves the current one in force, and the session goes
            // on.
            if (!scheme) {
                KLOG_WARN(kLog, "Anytls session {} invalid padding scheme: {}", seq_, scheme.error().one_line());
            } else {
                KLOG_DEBUG(kLog, "Anytls session {} updated padding scheme", seq_);
                padding_.replace(std::move(scheme).value());
            }
            break;
        }
        case AnytlsCommand::ServerSettings:
            // Text without a readable version leaves server_version_ at its initial 1.
            if (auto v = parse_settings_version(utf8_lossy(frame.bytes()))) {
                server_version_.store(*v);
                KLOG_DEBUG(kLog, "Anytls session {} server version: {}", seq_, *v);
            }
            break;
        case AnytlsCommand::Syn:
        case AnytlsCommand::Settings:
        case AnytlsCommand::Alert: KLOG_DEBUG(kLog, "Anytls session {} unknown cmd: {}", seq_, command_name(frame.cmd)); break;
    }
}

awaitable<Result<AnytlsSessionPtr>> establish_anytls_session(std::shared_ptr<AsyncStream> transport, uint64_t seq,
                                                             const PasswordHash& hash, PaddingScheme scheme,
                                                             AnytlsSession::IdleHook on_idle) {
    auto preface = build_preface(hash, preface_padding_len(scheme));
    // Both this text and the preface are built from the scheme, so they must come before it is
    // moved into the session.
    std::string settings = client_settings_text(scheme.md5);
    auto session = std::make_shared<AnytlsSession>(seq, std::move(scheme), std::move(on_idle));
    // Written and flushed before the loops start, so no frame can get ahead of the preface.
    KV_CO_TRY(co_await write_all(*transport, asio::buffer(preface)));
    KV_CO_TRY(co_await transport->flush());
    // Queued before the session is given to anyone, so Settings is the first frame in the channel
    // and precedes every Syn.
    if (!session->queue_frame(AnytlsFrame::with_text(AnytlsCommand::Settings, 0, settings)))
        co_return Error("failed to queue settings");
    AnytlsSession::start(session, std::move(transport), co_await asio::this_coro::executor);
    co_return session;
}

AnytlsClientStream::AnytlsClientStream(AnytlsSessionPtr session, AnytlsSession::OpenedStream opened)
    : AnytlsStream(std::move(opened.sender), std::move(opened.receiver), opened.stream_id),
      session_(std::move(session)) {}

AnytlsClientStream::~AnytlsClientStream() {
    // Its Fin leaves before the session, idle once the stream is released, may close.
    end_.finish();
    session_->release_stream(stream_id());
}

awaitable<Result<size_t>> AnytlsClientStream::write_some(asio::const_buffer buf) {
    // Without this check a write after shutdown would queue a Psh behind the stream's own Fin.
    if (end_.fin_sent()) co_return Error("stream already closed");
    auto written = co_await AnytlsStream::write_some(buf);
    co_return written;
}

awaitable<Result<std::unique_ptr<WriteLoan>>> AnytlsClientStream::lend_write() {
    if (end_.fin_sent()) co_return Error("stream already closed");
    auto loan = co_await AnytlsStream::lend_write();
    co_return loan;
}

AnytlsOutboundUdpSession::AnytlsOutboundUdpSession(AnytlsSessionPtr session, AnytlsSession::OpenedStream opened)
    : session_(std::move(session)),
      stream_(std::move(opened.sender), std::move(opened.receiver), opened.stream_id, false, kUotWords) {
    // The callback holds a copy of the signal and not this object, and it links one way only:
    // firing closed_ does not touch the session.
    session_end_ = session_->close_signal().on_fire([closed = closed_] { closed.cancel(); });
}

AnytlsOutboundUdpSession::~AnytlsOutboundUdpSession() {
    // The Fin is queued before the release, since the release may call the idle hook and that may
    // close the channel.
    stream_.end().finish();
    session_->release_stream(stream_.end().stream_id());
}

awaitable<Result<size_t>> AnytlsOutboundUdpSession::send_to(Payload payload, const TargetAddr&, const TargetAddr& dst) {
    KV_CO_TRY_ASSIGN(auto packet, encode_uot_packet(&dst, *payload));
    // Unlike a TCP write, this does not wait for room in the backlog.
    if (!stream_.end().send_data(packet)) co_return Error("UDP write channel closed");
    // Counts the caller's payload only, without the address and length added by the encoding.
    co_return payload->size();
}

awaitable<Result<UdpPacket>> AnytlsOutboundUdpSession::recv_from() {
    KV_CO_TRY_ASSIGN(auto packet, co_await stream_.recv());
    // The address can be taken without a check because stream_ was made with false for a connected
    // stream, so each packet brings its own. The destination is left empty.
    co_return UdpPacket{std::move(*packet.addr), TargetAddr(), std::move(packet.payload)};
}

}  // namespace korvane::proxy
