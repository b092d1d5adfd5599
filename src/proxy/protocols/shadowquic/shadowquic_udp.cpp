/*
 * Carries UDP packets over one QUIC connection, tagging each with a 16-bit context id that its
 * sender first ties to an address on the association's control stream. On the receive side,
 * registrations fill recv_map, and datagrams or unidirectional streams look their id up there and
 * queue payloads in the receiver's channel, which the session drains. Data that arrives before its
 * registration waits in get_receiver, woken through KeyedNotify. On the send side, init_sender
 * must register an address before send_to emits anything for it. The receiver's closer ties the
 * parts together: once it fires, the control loop and the stream workers stop.
 */
#include "proxy/protocols/shadowquic/shadowquic_udp.hpp"

#include <cstdio>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy/socks_addr_read.hpp"
#include "proxy/stream.hpp"
#include "proxy/timeout.hpp"
#include "utils/async_mutex.hpp"
#include "utils/duration_text.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "korvane::proxy::shadowquic_udp";

// The operation's result, or none when `signal` fired first (the operation is then cancelled).
template <class T>
awaitable<std::optional<T>> until_fired(awaitable<T> op, const CancelSignal& signal) {
    using namespace asio::experimental::awaitable_operators;
    // A failed Result still counts as the operation finishing, so it arrives as index 0; only the
    // signal winning gives none. Callers therefore test twice, first the optional and then the
    // Result inside it.
    auto r = co_await (std::move(op) || signal.wait());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// Takes the signal by value so the coroutine frame owns its handle while it waits. The bool gives
// with_timeout a value to return, which is how get_receiver tells a wake-up from a timeout.
awaitable<bool> fired(CancelSignal signal) {
    co_await signal.wait();
    co_return true;
}

// The prefix keeps a domain whose text reads like an IP address from sharing a sender, and so a
// context id, with that IP address.
std::string sender_key(const TargetAddr& addr) { return (addr.is_domain() ? "d:" : "s:") + addr.to_string(); }

awaitable<Result<uint16_t>> read_u16(AsyncStream& s) {
    std::array<uint8_t, 2> b{};
    KV_CO_TRY(co_await read_exact(s, asio::buffer(b)));
    co_return codec::get_u16(b.data());
}

// The order on the wire is address, then id. start_server_association relies on it: the first
// address has already been read when it is called, so it reads just the two id bytes.
awaitable<Result<std::pair<TargetAddr, uint16_t>>> read_registration(AsyncStream& s) {
    KV_CO_TRY_ASSIGN(TargetAddr addr, co_await read_socks_addr(s));
    KV_CO_TRY_ASSIGN(uint16_t id, co_await read_u16(s));
    co_return std::pair{std::move(addr), id};
}

// A record is a 16-bit length and that many bytes, so the buffer never exceeds 65535 bytes. Length
// 0 is a valid empty packet: it skips the read and still yields a non-null payload.
awaitable<Result<Payload>> read_stream_record(AsyncStream& s) {
    KV_CO_TRY_ASSIGN(uint16_t len, co_await read_u16(s));
    std::vector<uint8_t> payload(len);
    if (len > 0) KV_CO_TRY(co_await read_exact(s, asio::buffer(payload)));
    co_return std::make_shared<const std::vector<uint8_t>>(std::move(payload));
}

}  // namespace

// Early datagrams of one unregistered id. handle_datagram pushes while pending_datagram_task pops,
// hence the mutex.
struct PendingQueue {
    std::mutex mutex;
    std::deque<Payload> payloads;
};

// The outgoing stream of one context id in stream mode. Its lock keeps the records of concurrent
// send_to calls from interleaving, which would break the length framing for the peer.
struct UniSender {
    explicit UniSender(std::shared_ptr<quic::QuicStream> s) : stream(std::move(s)) {}
    std::shared_ptr<quic::QuicStream> stream;
    ThreadSafeAsyncMutex mutex;  // held across a stream write
};

// The lock covers writes only. Reads need none, because after set-up control_bistream is the one
// reader of the stream.
class ControlStream {
public:
    explicit ControlStream(std::shared_ptr<quic::QuicStream> s) : stream(std::move(s)) {}
    std::shared_ptr<quic::QuicStream> stream;
    ThreadSafeAsyncMutex mutex;  // held across a stream write
};

// --- KeyedNotify ---

CancelSignal KeyedNotify::subscribe(uint16_t id) {
    // The first subscriber stores a new signal and later ones pick up the stored one, so a single
    // notify wakes every waiter of the id.
    CancelSignal round;
    rounds_.upsert(id, [&] { return round; }, [&](CancelSignal& current) { round = current; });
    return round;
}

void KeyedNotify::notify(uint16_t id) {
    // The round leaves the map before it fires, so a later subscriber starts a new one. With no
    // subscriber nothing is remembered, which is why get_receiver looks at recv_map again after
    // subscribing.
    if (auto round = rounds_.remove(id)) round->cancel();
}

// --- QuicUdpState ---

Result<uint16_t> QuicUdpState::take_context_id() {
    std::lock_guard lock(ids_mutex_);
    // The 16-bit counter wraps from 65535 to 0, so 65536 tries look at each id once. It starts at
    // 1, so 0 is handed out only after 65535.
    for (size_t tries = 0; tries < ids_in_use_.size(); ++tries) {
        uint16_t id = next_context_id_++;
        if (ids_in_use_.test(id)) continue;
        ids_in_use_.set(id);
        return id;
    }
    return Error("no free context id on this connection: all 65536 are in use");
}

void QuicUdpState::release_context_id(uint16_t id) {
    std::lock_guard lock(ids_mutex_);
    // The counter does not move back, so a released id is not handed out again until the counter
    // comes round to it. That makes it less likely that late packets for the old address meet a
    // new owner.
    ids_in_use_.reset(id);
}

// --- UdpReceiver ---

UdpReceiver::UdpReceiver(asio::any_io_executor ex, QuicUdpStatePtr state)
    : packets_(ex, kUdpReceiveQueue), state_(std::move(state)), created_(Clock::now()) {}

void UdpReceiver::register_context(const std::shared_ptr<UdpReceiver>& self, const TargetAddr& addr, uint16_t id) {
    // The order matters: the address goes in first, so whoever finds the receiver through recv_map
    // can resolve the id, and the wake-up comes last, so a woken waiter finds the map entry.
    self->addresses_.insert(id, addr);
    if (auto state = self->state()) {
        state->recv_map.insert(id, self);
        state->notify.notify(id);
    }
    KLOG_DEBUG(kLog, "receive context_id {} with address {}", id, addr);
}

void UdpReceiver::remove_contexts() {
    auto state = this->state();
    // If the state is gone, its map and its wake-ups went with it and nothing is left to undo.
    if (!state) return;
    for (const auto& [id, addr] : addresses_.snapshot()) {
        state->notify.notify(id);
        // An id that another association has registered since stays with it.
        state->recv_map.remove_if(id, [this](const UdpReceiverPtr& r) { return r.get() == this; });
        KLOG_DEBUG(kLog, "removing context_id {} from UdpRecvMap", id);
    }
}

Result<void> UdpReceiver::feed_datagram(Payload payload, uint16_t id) {
    // A datagram carries only its id, so the packet's address comes from the registration.
    auto addr = addresses_.get(id);
    if (!addr) return Error("can not feed_datagram to a unknow context_id");
    deliver(*addr, std::move(payload), id);
    return {};
}

void UdpReceiver::deliver(const TargetAddr& from, Payload payload, uint16_t id) {
    // try_send never waits, so an association that nobody reads cannot hold up the connection's
    // receive loop. The empty error code marks a normal packet for recv_from.
    if (!packets_.try_send(error_code{}, from, std::move(payload)))
        KLOG_DEBUG(kLog, "receive queue of context_id {} is full, packet dropped", id);
}

// --- receive path ---

namespace {

// Runs once per queue, started by the datagram that created it. It waits for the registration and
// then feeds the queue in arrival order; if the wait fails, the queued datagrams are dropped with
// the queue.
awaitable<void> pending_datagram_task(QuicUdpStatePtr state, uint16_t id, std::shared_ptr<PendingQueue> queue) {
    auto receiver = co_await get_receiver(state, id);
    // Takes one payload per lock, so handle_datagram can keep adding while earlier payloads are
    // being delivered.
    auto pop = [&]() -> std::optional<Payload> {
        std::lock_guard lock(queue->mutex);
        if (queue->payloads.empty()) return std::nullopt;
        Payload p = std::move(queue->payloads.front());
        queue->payloads.pop_front();
        return p;
    };
    auto drain = [&] {
        while (auto p = pop()) {
            if ((*receiver)->closer().is_cancelled()) return;
            if (auto fed = (*receiver)->feed_datagram(std::move(*p), id); !fed) {
                KLOG_ERROR(kLog, "feed_datagram: {}", fed.error().one_line());
                return;
            }
        }
    };
    if (receiver) drain();
    KLOG_DEBUG(kLog, "datagram {} handler loop closed", id);
    // Compares the queue itself and not just the id, so this task removes no queue but its own.
    state->pending.remove_if(id, [&](const std::shared_ptr<PendingQueue>& q) { return q == queue; });
    // What came in between the last look and the removal still belongs to the registered id.
    if (receiver) drain();
    if (!receiver) std::fprintf(stderr, "Task failed: %s\n", receiver.error().one_line().c_str());
}

}  // namespace

Result<void> handle_datagram(const QuicUdpStatePtr& state, asio::any_io_executor ex, std::vector<uint8_t> datagram) {
    auto id = codec::datagram_context_id(datagram);
    if (!id) {
        KLOG_WARN(kLog, "Received invalid shadowquic datagram, ignored");
        // A datagram too malformed to yield an id is reported as success: it is one lost packet,
        // not a failure of the connection.
        return {};
    }
    // Strips the two id bytes, so a 10-byte datagram leaves an 8-byte payload. A datagram holding
    // only the id becomes an empty packet.
    datagram.erase(datagram.begin(), datagram.begin() + 2);
    Payload payload = std::make_shared<const std::vector<uint8_t>>(std::move(datagram));
    if (auto receiver = state->recv_map.get(*id)) return (*receiver)->feed_datagram(std::move(payload), *id);

    std::shared_ptr<PendingQueue> queue;
    bool created = false;
    // Just one of the two callbacks runs. `created` is set only on insertion, so later datagrams
    // of the same id join the queue without starting a second task.
    state->pending.upsert(
        *id,
        [&] {
            created = true;
            queue = std::make_shared<PendingQueue>();
            return queue;
        },
        [&](std::shared_ptr<PendingQueue>& q) { queue = q; });
    {
        std::lock_guard lock(queue->mutex);
        if (queue->payloads.size() < kEarlyDatagramQueue)
            queue->payloads.push_back(std::move(payload));
        else
            KLOG_DEBUG(kLog, "early datagram queue of context_id {} is full, datagram dropped", *id);
    }
    // Started after the push, so the task's first look at the queue already finds this datagram.
    if (created) asio::co_spawn(ex, pending_datagram_task(state, *id, queue), LogTaskEnd{kLog, "pending datagram"});
    return {};
}

awaitable<Result<UdpReceiverPtr>> get_receiver(QuicUdpStatePtr state, uint16_t id) {
    if (auto r = state->recv_map.get(id)) co_return std::move(*r);
    auto start = Clock::now();
    CancelSignal woken = state->notify.subscribe(id);
    // A registration between the first look and the subscription would have notified nobody.
    // Without this second look the caller would wait the full 10 seconds for an id that is already
    // mapped.
    if (auto r = state->recv_map.get(id)) co_return std::move(*r);
    auto done = co_await with_timeout(fired(woken), kRegistrationWait);
    if (!done) co_return Error(ErrorKind::timeout, "notify timeout");
    // A wake-up does not prove that the id is registered, since remove_contexts notifies too, so
    // the map decides.
    if (auto r = state->recv_map.get(id)) {
        KLOG_DEBUG(kLog, "get_receiver id {} cost: {}", id, format_duration(Clock::now() - start));
        co_return std::move(*r);
    }
    co_return Error("failed to get_receiver");
}

awaitable<void> datagram_loop(quic::QuicConnectionPtr conn, QuicUdpStatePtr state) {
    auto ex = conn->executor();
    for (;;) {
        auto d = co_await conn->read_datagram();
        if (!d) {
            KLOG_DEBUG(kLog, "read_datagram failed, connection closed: {}", d.error().one_line());
            co_return;
        }
        // An error concerns one datagram and is only logged; the loop ends only when reading from
        // the connection fails.
        if (auto r = handle_datagram(state, ex, std::move(d).value()); !r)
            KLOG_DEBUG(kLog, "handle_datagram error: {}", r.error().one_line());
    }
}

namespace {

// Moves the records of one incoming stream to the receiver, all under the address registered for
// its id. The address is fixed when the stream is bound, so a later registration of the same id
// does not change it.
awaitable<void> unistream_worker(TargetAddr addr, UdpReceiverPtr receiver, std::unique_ptr<quic::QuicStream> stream,
                                 uint16_t id) {
    for (;;) {
        auto record = co_await until_fired(read_stream_record(*stream), receiver->closer());
        if (!record) break;
        if (!*record) {
            KLOG_DEBUG(kLog, "unistream {} closed: {}", id, record->error().one_line());
            break;
        }
        receiver->deliver(addr, std::move(*record).value(), id);
    }
    KLOG_DEBUG(kLog, "unistream_worker {} closed", id);
    if (auto state = receiver->state()) state->recv_map.remove_if(id, [&](const UdpReceiverPtr& r) { return r == receiver; });
    // The closer belongs to the whole association, so the end of one stream also stops its control
    // loop and its other stream workers. The control loop then removes the remaining ids.
    receiver->closer().cancel();
}

// Two separate waits apply: `limit` covers the two header bytes, then get_receiver allows up to
// kRegistrationWait for the registration, since the stream can overtake the control stream.
awaitable<Result<void>> bind_accepted_unistream(std::unique_ptr<quic::QuicStream> stream, Clock::duration limit,
                                                QuicUdpStatePtr state) {
    auto header = co_await with_timeout(read_u16(*stream), limit);
    if (!header) co_return Error(ErrorKind::timeout, "read recv_context_id timed out");
    if (!*header) co_return std::move(*header).error().context("read recv_context_id failed");
    uint16_t id = **header;
    KV_CO_TRY_ASSIGN(UdpReceiverPtr receiver, co_await get_receiver(state, id));
    auto addr = receiver->address_of(id);
    if (!addr) co_return Error("can not find binded context_id");
    KLOG_DEBUG(kLog, "accept_uni for udp session: {}", id);
    // The worker can run as long as the association. Dropping the handle here keeps an open stream
    // from holding the connection's state alive; the worker reaches it through the receiver's weak
    // handle.
    state.reset();
    co_await unistream_worker(std::move(*addr), std::move(receiver), std::move(stream), id);
    co_return Result<void>{};
}

awaitable<void> unistream_context_task(std::unique_ptr<quic::QuicStream> stream, Clock::duration limit,
                                       QuicUdpStatePtr state) {
    auto r = co_await bind_accepted_unistream(std::move(stream), limit, std::move(state));
    if (!r) KLOG_ERROR(kLog, "unistream worker error: {}", r.error().one_line());
}

}  // namespace

awaitable<void> unistream_accept_loop(quic::QuicConnectionPtr conn, Clock::duration header_limit, QuicUdpStatePtr state) {
    auto ex = conn->executor();
    for (;;) {
        auto s = co_await conn->accept_uni();
        if (!s) {
            KLOG_DEBUG(kLog, "accept_uni failed, connection closed: {}", s.error().one_line());
            co_return;
        }
        // Each stream gets its own coroutine, so one that is slow to send its id does not delay
        // accepting the next.
        asio::co_spawn(ex, unistream_context_task(std::move(s).value(), header_limit, state),
                       LogTaskEnd{kLog, "unistream"});
    }
}

void spawn_datagram_loop(const quic::QuicConnectionPtr& conn, const QuicUdpStatePtr& state) {
    asio::co_spawn(conn->executor(), datagram_loop(conn, state), LogTaskEnd{kLog, "datagram loop"});
}

void spawn_unistream_accept_loop(const quic::QuicConnectionPtr& conn, Clock::duration header_limit,
                                 const QuicUdpStatePtr& state) {
    asio::co_spawn(conn->executor(), unistream_accept_loop(conn, header_limit, state),
                   LogTaskEnd{kLog, "unistream accept loop"});
}

void sweep_udp_state(QuicUdpState& state, Clock::duration period) {
    auto now = Clock::now();
    for (const auto& [id, receiver] : state.recv_map.snapshot()) {
        // The age test spares a receiver that start_server_association has just mapped but not yet
        // given its address. With a period of 60 seconds, an addressless receiver aged 59 seconds
        // stays and one aged 60 goes.
        if (receiver->has_addresses() || now - receiver->created() < period) continue;
        KLOG_DEBUG(kLog, "clean context_id {}", id);
        state.recv_map.remove_if(id, [&](const UdpReceiverPtr& r) { return r == receiver; });
        receiver->closer().cancel();
    }
}

namespace {

// Holds neither the connection nor its state between sweeps, so it keeps neither alive, and it
// stops waiting as soon as the state goes.
awaitable<void> udp_state_sweeper(std::weak_ptr<quic::QuicConnection> conn, std::weak_ptr<QuicUdpState> state,
                                  CancelSignal state_ended, Clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        auto waited = co_await until_fired(timer.async_wait(asio::as_tuple(asio::use_awaitable)), state_ended);
        if (!waited) co_return;
        // Both handles live only to the end of this pass, so they are released again before the
        // next wait.
        auto c = conn.lock();
        auto s = state.lock();
        if (!c || !s || c->close_reason()) co_return;
        sweep_udp_state(*s, period);
    }
}

}  // namespace

void spawn_udp_state_sweeper(const quic::QuicConnectionPtr& conn, const QuicUdpStatePtr& state, Clock::duration period) {
    // A zero or negative period turns sweeping off; it would otherwise make the timer expire at
    // once and the loop spin.
    if (period <= Clock::duration::zero()) return;
    asio::co_spawn(conn->executor(), udp_state_sweeper(conn, state, state->ended(), period),
                   LogTaskEnd{kLog, "udp state sweeper"});
}

// --- QuicUdpSession ---

QuicUdpSession::QuicUdpSession(UdpMode mode, bool is_client, UdpReceiverPtr receiver, QuicUdpStatePtr state,
                               std::shared_ptr<quic::QuicStream> control, quic::QuicConnectionPtr conn)
    : mode_(mode),
      is_client_(is_client),
      receiver_(std::move(receiver)),
      state_(std::move(state)),
      control_(std::make_shared<ControlStream>(std::move(control))),
      conn_(std::move(conn)) {}

// The control loop and stream workers hold the receiver and not the session, so they do not delay
// this destructor. Cancelling the closer here is what stops them.
QuicUdpSession::~QuicUdpSession() {
    for (uint16_t id : held_ids_) state_->release_context_id(id);
    receiver_->closer().cancel();
    if (uint64_t n = refused_datagrams_.load()) KLOG_DEBUG(kLog, "send_datagram: {} datagrams of the session lost", n);
}

void QuicUdpSession::note_refused(const Error& e, size_t size) {
    refused_datagrams_.fetch_add(1);
    // Oversized datagrams and other refusals have separate flags, so a flood of one kind does not
    // hide the first warning of the other. exchange returns the old value, so only the first
    // caller logs.
    auto& warned = size > conn_->max_datagram_size() ? warned_too_large_ : warned_refused_;
    if (!warned.exchange(true)) KLOG_WARN(kLog, "send_datagram: {}", e.one_line());
}

// Checks, locks and checks again: known addresses cost only a map lookup, while new ones are
// registered one at a time under the control stream's lock.
awaitable<Result<QuicUdpSession::SenderInfo>> QuicUdpSession::init_sender(const TargetAddr& addr) {
    std::string key = sender_key(addr);
    auto known = [&]() -> std::optional<SenderInfo> {
        std::lock_guard lock(senders_mutex_);
        auto it = senders_.find(key);
        if (it == senders_.end()) return std::nullopt;
        return it->second;
    };
    if (auto s = known()) co_return *s;

    // This lock is held across awaits, during which the coroutine may resume on another thread. A
    // std::mutex must be unlocked by the thread that locked it, so it guards only the short map
    // accesses.
    auto held = co_await control_->mutex.lock();
    if (!held) throw_wait_cancelled();
    // Two first packets to one address register it once: the second finds the first's entry.
    if (auto s = known()) co_return *s;
    KV_CO_TRY_ASSIGN(uint16_t id, state_->take_context_id());
    // Recorded before anything can fail, so the destructor releases the id even if the
    // registration or the stream opening below goes wrong.
    held_ids_.push_back(id);
    auto record = codec::encode_registration(addr, id);
    KV_CO_TRY(co_await write_all(*control_->stream, asio::buffer(record)));
    SenderInfo info{.id = id, .stream = nullptr};
    if (mode_ == UdpMode::OverStream) {
        KV_CO_TRY_ASSIGN(auto uni, co_await conn_->open_uni());
        // The stream opens with its id, high byte first: id 258 (0x0102) is sent as 01 02. It is
        // written once, and the records after it carry only lengths.
        std::array<uint8_t, 2> header{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        KV_CO_TRY(co_await write_all(*uni, asio::buffer(header)));
        info.stream = std::make_shared<UniSender>(std::shared_ptr<quic::QuicStream>(std::move(uni)));
    }
    {
        // The entry is published only after the registration is written and the stream is ready,
        // so a concurrent send_to on the quick path never finds a half-made sender.
        std::lock_guard lock(senders_mutex_);
        senders_.insert_or_assign(key, info);
    }
    if (auto s = known()) co_return *s;
    co_return Error("failed to init sender.");
}

awaitable<Result<size_t>> QuicUdpSession::send_to(Payload payload, const TargetAddr& src, const TargetAddr& dst) {
    // The registered address is the remote one on either side: the destination when the client
    // sends, the source of the reply when the server does.
    const TargetAddr& addr = is_client_ ? dst : src;
    size_t n = payload->size();
    if (mode_ == UdpMode::OverDatagram) {
        KV_CO_TRY_ASSIGN(SenderInfo info, co_await init_sender(addr));
        auto d = codec::encode_datagram(info.id, *payload);
        auto sent = co_await conn_->send_datagram(d);
        if (!sent) note_refused(sent.error(), d.size());
        // A refused datagram still reports the full payload size, so one lost packet does not end
        // the caller's relay. Errors from init_sender are returned.
        co_return n;
    }
    // Refused before anything is registered for it: no length field can hold it.
    KV_CO_TRY_ASSIGN(auto record, codec::encode_stream_record(*payload));
    KV_CO_TRY_ASSIGN(SenderInfo info, co_await init_sender(addr));
    auto held = co_await info.stream->mutex.lock();
    if (!held) throw_wait_cancelled();
    KV_CO_TRY(co_await write_all(*info.stream->stream, asio::buffer(record)));
    co_return n;
}

UdpPacket QuicUdpSession::to_packet(TargetAddr addr, Payload payload) const {
    // The registered address means the opposite thing on each side: for the client it is who sent
    // the reply, for the server it is where the packet must go, with the QUIC peer as source.
    if (is_client_) return UdpPacket{.src = std::move(addr), .dst = TargetAddr(), .payload = std::move(payload)};
    return UdpPacket{.src = SocketAddr::from(conn_->remote_address()), .dst = std::move(addr), .payload = std::move(payload)};
}

awaitable<Result<UdpPacket>> QuicUdpSession::recv_from() {
    auto [ec, addr, payload] = co_await receiver_->packets().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("recv_from closed.");
    co_return to_packet(std::move(addr), std::move(payload));
}

awaitable<Result<std::vector<UdpPacket>>> QuicUdpSession::recv_batch() {
    auto first = co_await recv_from();
    if (!first) co_return std::move(first).error();
    std::vector<UdpPacket> out;
    out.push_back(std::move(first).value());
    // Only the first packet is waited for; the rest are taken if already queued. With 12 queued,
    // one call returns 10 and the next 2.
    while (out.size() < kRecvBatchMax) {
        bool got = receiver_->packets().try_receive([&](error_code ec, TargetAddr addr, Payload payload) {
            if (!ec) out.push_back(to_packet(std::move(addr), std::move(payload)));
        });
        if (!got) break;
    }
    co_return out;
}

CancelSignal QuicUdpSession::close_signal() { return receiver_->closer(); }

// --- association set-up ---

awaitable<void> control_bistream(std::shared_ptr<quic::QuicStream> control, UdpReceiverPtr receiver) {
    for (;;) {
        auto reg = co_await until_fired(read_registration(*control), receiver->closer());
        if (!reg) {
            KLOG_DEBUG(kLog, "recv loop: received closer signal");
            break;
        }
        // The peer ending the stream also lands here, so closing the control stream is how it ends
        // the association.
        if (!*reg) {
            KLOG_ERROR(kLog, "recv read error: {}", reg->error().one_line());
            break;
        }
        UdpReceiver::register_context(receiver, (*reg)->first, (*reg)->second);
    }
    // The ids leave recv_map first, so by the time the closer fires new datagrams no longer reach
    // this receiver through them.
    receiver->remove_contexts();
    KLOG_DEBUG(kLog, "control_bistream loop ended");
    receiver->closer().cancel();
}

namespace {

void spawn_control_bistream(const quic::QuicConnectionPtr& conn, std::shared_ptr<quic::QuicStream> control,
                            UdpReceiverPtr receiver) {
    asio::co_spawn(conn->executor(), control_bistream(std::move(control), std::move(receiver)),
                   LogTaskEnd{kLog, "control bistream"});
}

}  // namespace

awaitable<Result<std::shared_ptr<QuicUdpSession>>> start_client_association(quic::QuicConnectionPtr conn,
                                                                            QuicUdpStatePtr state,
                                                                            std::shared_ptr<quic::QuicStream> control,
                                                                            UdpMode mode, const TargetAddr& target) {
    auto receiver = std::make_shared<UdpReceiver>(conn->executor(), state);
    // Started before the first registration is sent, so the peer's own registrations are read as
    // soon as they come. If init_sender then fails, dropping the session fires the closer and ends
    // this loop.
    spawn_control_bistream(conn, control, receiver);
    auto session = std::make_shared<QuicUdpSession>(mode, true, receiver, state, control, conn);
    KV_CO_TRY(co_await session->init_sender(target));
    co_return session;
}

awaitable<Result<std::shared_ptr<QuicUdpSession>>> start_server_association(
    quic::QuicConnectionPtr conn, QuicUdpStatePtr state, std::shared_ptr<quic::QuicStream> control, UdpMode mode,
    const TargetAddr& first_target, Clock::duration handshake_timeout) {
    // This read must finish before the control loop starts, or two readers would compete for the
    // same bytes.
    auto id_read = co_await with_timeout(read_u16(*control), handshake_timeout);
    if (!id_read) co_return Error(ErrorKind::timeout, "deadline has elapsed");
    if (!*id_read) {
        if (id_read->error().is(ErrorKind::end_of_stream)) co_return Error(ErrorKind::end_of_stream, "early eof");
        co_return std::move(*id_read).error();
    }
    uint16_t id = **id_read;
    UdpReceiverPtr receiver;
    // An id that is already mapped reuses its receiver, so both sessions then share one packet
    // queue and one closer.
    state->recv_map.upsert(
        id,
        [&] {
            receiver = std::make_shared<UdpReceiver>(conn->executor(), state);
            return receiver;
        },
        [&](UdpReceiverPtr& existing) { receiver = existing; });
    UdpReceiver::register_context(receiver, first_target, id);
    spawn_control_bistream(conn, control, receiver);
    KLOG_DEBUG("korvane::proxy::inbound::shadowquic", "{}",
               mode == UdpMode::OverDatagram ? "UdpMode::OverDatagram" : "UdpMode::OverStream");
    auto session = std::make_shared<QuicUdpSession>(mode, false, receiver, state, control, conn);
    // The reply registers the same address under an id of the server's own choosing. Each side
    // numbers only what it sends, so both can use id 1 at once: the peer's ids are keys in
    // recv_map, our own are bits in ids_in_use_.
    KV_CO_TRY(co_await session->init_sender(first_target));
    co_return session;
}

}  // namespace korvane::proxy
