#pragma once
// UDP associations over one ShadowQUIC connection: the per-connection UDP state (context ids,
// the receivers they map to, the wake-ups for ids not registered yet, the early datagrams), the
// receive side of one association, the session both sides hand to the router, and the
// per-connection receive loops and sweeper.
//
// Each association keeps the bidirectional stream it was opened on as its control stream: both
// sides register (address, context id) pairs there before they send for an address, and the
// packets travel as QUIC datagrams or on one unidirectional stream per id, tagged with the id.

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "proxy/cancel_signal.hpp"
#include "proxy/protocols/shadowquic/shadowquic_codec.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/udp_session.hpp"
#include "utils/error.hpp"
#include "proxy/quic_wrap/quic.hpp"
#include "utils/sharded_map.hpp"

namespace korvane::proxy {

using codec::UdpMode;

// Packets queued for one association that nobody has received yet, and datagrams of one id
// waiting for its registration. UDP is lossy: beyond these the newest is dropped, so a peer that
// sends faster than the far side reads cannot grow them without limit.
inline constexpr size_t kUdpReceiveQueue = 512;
inline constexpr size_t kEarlyDatagramQueue = 128;
// How long a packet for an id waits for that id's registration.
inline constexpr std::chrono::seconds kRegistrationWait{10};
// recv_batch hands out at most this many packets.
inline constexpr size_t kRecvBatchMax = 10;

// Wake-ups for context ids that get registered. A subscription taken before a registration
// catches it even when its waiter starts waiting later.
class KeyedNotify {
public:
    CancelSignal subscribe(uint16_t id);
    void notify(uint16_t id);

private:
    ShardedMap<uint16_t, CancelSignal> rounds_;
};

class UdpReceiver;
struct PendingQueue;

// The UDP state of one QUIC connection, shared by its loops, sessions and receivers.
class QuicUdpState {
public:
    QuicUdpState() = default;
    QuicUdpState(const QuicUdpState&) = delete;
    ~QuicUdpState() { ended_.cancel(); }

    // A context id for a new sender: the counter's next value that no live sender of this
    // connection holds (after the counter has wrapped, ids in use are skipped). Fails when all
    // 65536 are taken.
    Result<uint16_t> take_context_id();
    void release_context_id(uint16_t id);

    ShardedMap<uint16_t, std::shared_ptr<UdpReceiver>> recv_map;
    KeyedNotify notify;
    ShardedMap<uint16_t, std::shared_ptr<PendingQueue>> pending;
    // Fires when the state goes: what holds only a weak handle to it stops waiting then.
    CancelSignal ended() const { return ended_; }

private:
    CancelSignal ended_;
    std::mutex ids_mutex_;
    uint16_t next_context_id_ = 1;
    std::bitset<65536> ids_in_use_;
};
using QuicUdpStatePtr = std::shared_ptr<QuicUdpState>;

// The receive side of one association.
class UdpReceiver {
public:
    UdpReceiver(boost::asio::any_io_executor ex, QuicUdpStatePtr state);

    // Records `addr` under `id` here, then maps the id to this receiver; wakes whoever waits for it.
    static void register_context(const std::shared_ptr<UdpReceiver>& self, const TargetAddr& addr, uint16_t id);
    // Takes this association's ids out of the connection's map (leaving ids another association
    // has registered since) and wakes their waiters.
    void remove_contexts();
    // Queues a datagram payload of a registered id; "can not feed_datagram to a unknow context_id".
    Result<void> feed_datagram(Payload payload, uint16_t id);
    // Queues one packet; a full queue drops it (logged at DEBUG).
    void deliver(const TargetAddr& from, Payload payload, uint16_t id);

    std::optional<TargetAddr> address_of(uint16_t id) const { return addresses_.get(id); }
    bool has_addresses() const { return addresses_.size() > 0; }

    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TargetAddr, Payload)>;
    Channel& packets() { return packets_; }
    const CancelSignal& closer() const { return closer_; }
    std::chrono::steady_clock::time_point created() const { return created_; }
    // The connection's state while anything else holds it; the receiver does not keep it alive,
    // since the state's map holds the receiver.
    QuicUdpStatePtr state() const { return state_.lock(); }

private:
    Channel packets_;
    ShardedMap<uint16_t, TargetAddr> addresses_;
    std::weak_ptr<QuicUdpState> state_;
    CancelSignal closer_;
    std::chrono::steady_clock::time_point created_;
};
using UdpReceiverPtr = std::shared_ptr<UdpReceiver>;

// One datagram off the connection: to its receiver, or to the queue of an id not registered yet.
Result<void> handle_datagram(const QuicUdpStatePtr& state, boost::asio::any_io_executor ex, std::vector<uint8_t> datagram);

// The receiver that registered `id`, waiting up to kRegistrationWait: "notify timeout", or
// "failed to get_receiver" when the wake-up came from its removal.
boost::asio::awaitable<Result<UdpReceiverPtr>> get_receiver(QuicUdpStatePtr state, uint16_t id);

// The per-connection receive loops; each ends when the connection fails. The unistream loop
// gives every accepted stream `header_limit` to name its id.
boost::asio::awaitable<void> datagram_loop(quic::QuicConnectionPtr conn, QuicUdpStatePtr state);
boost::asio::awaitable<void> unistream_accept_loop(quic::QuicConnectionPtr conn, std::chrono::steady_clock::duration header_limit,
                                                   QuicUdpStatePtr state);
// Starts both loops (or one) on the connection's executor.
void spawn_datagram_loop(const quic::QuicConnectionPtr& conn, const QuicUdpStatePtr& state);
void spawn_unistream_accept_loop(const quic::QuicConnectionPtr& conn, std::chrono::steady_clock::duration header_limit,
                                 const QuicUdpStatePtr& state);

// Every `period`, ends receivers that have registered no address for a period. It holds neither
// the connection nor the state, and ends with the connection.
void spawn_udp_state_sweeper(const quic::QuicConnectionPtr& conn, const QuicUdpStatePtr& state,
                             std::chrono::steady_clock::duration period);
// One sweep; what the sweeper does each period.
void sweep_udp_state(QuicUdpState& state, std::chrono::steady_clock::duration period);

// The send half of an association's control stream: registrations are written whole, one at a time.
class ControlStream;

// The UdpSession of one association on either side.
class QuicUdpSession final : public UdpSession, public std::enable_shared_from_this<QuicUdpSession> {
public:
    QuicUdpSession(UdpMode mode, bool is_client, UdpReceiverPtr receiver, QuicUdpStatePtr state,
                   std::shared_ptr<quic::QuicStream> control, quic::QuicConnectionPtr conn);
    // Ends the association on this side: its ids are released and its receiver closes.
    ~QuicUdpSession() override;

    struct SenderInfo {
        uint16_t id = 0;
        std::shared_ptr<struct UniSender> stream;  // stream mode only
    };
    // The address's context id, registering it first (and opening its stream) when it is new.
    boost::asio::awaitable<Result<SenderInfo>> init_sender(const TargetAddr& addr);

    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src, const TargetAddr& dst) override;
    // "recv_from closed." once the association has ended and nothing is left.
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;
    boost::asio::awaitable<Result<std::vector<UdpPacket>>> recv_batch() override;
    CancelSignal close_signal() override;

    UdpMode mode() const { return mode_; }

private:
    UdpPacket to_packet(TargetAddr addr, Payload payload) const;
    // A datagram the connection refused is lost, as UDP would lose it. Its reason is logged
    // once per session (a path's limit meets every larger datagram of the flow alike), and how
    // many were lost when the session ends.
    void note_refused(const Error& e, size_t size);

    UdpMode mode_;
    bool is_client_;
    UdpReceiverPtr receiver_;
    QuicUdpStatePtr state_;
    std::shared_ptr<ControlStream> control_;
    quic::QuicConnectionPtr conn_;
    std::mutex senders_mutex_;
    std::unordered_map<std::string, SenderInfo> senders_;
    // Every id this session took, released when it ends; under the control stream's lock.
    std::vector<uint16_t> held_ids_;
    std::atomic<uint64_t> refused_datagrams_{0};
    std::atomic<bool> warned_too_large_{false}, warned_refused_{false};
};

// Reads the peer's registrations off the control stream until it ends or `receiver` closes, then
// removes the association's ids and closes the receiver.
boost::asio::awaitable<void> control_bistream(std::shared_ptr<quic::QuicStream> control, UdpReceiverPtr receiver);

// The client's set-up, after the association request is on `control`: starts the control loop
// and registers `target` as the first address.
boost::asio::awaitable<Result<std::shared_ptr<QuicUdpSession>>> start_client_association(
    quic::QuicConnectionPtr conn, QuicUdpStatePtr state, std::shared_ptr<quic::QuicStream> control, UdpMode mode,
    const TargetAddr& target);

// The server's set-up after the request reader returned the first registration's address: reads
// its id within `handshake_timeout`, registers it, answers with the server's own registration.
// The session is what the router relays.
boost::asio::awaitable<Result<std::shared_ptr<QuicUdpSession>>> start_server_association(
    quic::QuicConnectionPtr conn, QuicUdpStatePtr state, std::shared_ptr<quic::QuicStream> control, UdpMode mode,
    const TargetAddr& first_target, std::chrono::steady_clock::duration handshake_timeout);

}  // namespace korvane::proxy
