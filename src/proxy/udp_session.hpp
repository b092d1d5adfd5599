#pragma once
// One UDP association as seen from one side of a relayed flow, and the per-flow inbound session
// fed by an in-memory channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxy/cancel_signal.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

// A datagram's bytes, shared between the packets and tasks that pass it on.
using Payload = std::shared_ptr<const std::vector<uint8_t>>;
Payload make_payload(std::span<const uint8_t> bytes);

struct UdpPacket {
    TargetAddr src;
    TargetAddr dst;
    Payload payload;
};

struct UdpSessionStats {
    uint64_t upload = 0;
    uint64_t download = 0;
    uint64_t start_time = 0;  // Unix seconds
};

// Shared by reference counting; one task may receive while another sends.
class UdpSession {
public:
    virtual ~UdpSession() = default;

    // Sends `payload` on behalf of `src` to `dst`; gives the payload bytes sent.
    virtual boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                           const TargetAddr& dst) = 0;
    virtual boost::asio::awaitable<Result<UdpPacket>> recv_from() = 0;
    // Default: send_to per packet in order; the first failure ends the batch.
    virtual boost::asio::awaitable<Result<size_t>> send_batch(std::span<const UdpPacket> packets);
    // Default: exactly one packet from recv_from.
    virtual boost::asio::awaitable<Result<std::vector<UdpPacket>>> recv_batch();
    // Fires when the session ends on its own side. Default: a new signal per call that nothing fires.
    virtual CancelSignal close_signal();
    virtual std::optional<UdpSessionStats> traffic_stats() { return std::nullopt; }
    // How many datagrams have come in for this session so far, when it knows: the session of
    // one flow counts the datagram that opened the flow and every one queued since.
    virtual std::optional<uint64_t> datagrams_received() const { return std::nullopt; }
    // The relay tells an outbound session where its datagrams come from before it sends any. An
    // outbound that ends itself once it has answered (DNS) waits until it has been handed every
    // datagram received there.
    virtual void follow_inbound(std::weak_ptr<const UdpSession>) {}
};

class ChannelUdpSession;

// The sending end of a flow's channel, kept by the flow demultiplexer. Dropping it ends the
// flow after every payload already queued has been received.
class UdpFlowSender {
public:
    UdpFlowSender(UdpFlowSender&&) noexcept = default;
    UdpFlowSender& operator=(UdpFlowSender&&) noexcept;
    ~UdpFlowSender();

    // Queues without waiting; false when the channel is full or the session is gone.
    bool try_send(Payload payload);
    // Whether the flow's session has gone (the channel is closed): a refused payload then did
    // not meet a full queue.
    bool session_gone() const;

private:
    friend class ChannelUdpSession;
    struct Channel;
    explicit UdpFlowSender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    void finish();
    std::shared_ptr<Channel> ch_;
};

// The inbound-side session of one flow: payloads come from the channel and leave with the
// session's own addresses; replies go out through the inbound's own reply session.
class ChannelUdpSession final : public UdpSession {
public:
    // What one flow may hold queued, in bytes: each payload's size and a charge per datagram
    // (so that empty ones count too). A back-to-back burst of small datagrams waits here while
    // the outbound catches up, where a bound of 32 datagrams lost most of one; 2 MiB is what 32
    // of the largest datagrams took.
    static constexpr size_t kDefaultByteCapacity = 2 << 20;
    static constexpr size_t kDatagramCharge = 64;
    static size_t queue_cost(const Payload& p) { return p->size() + kDatagramCharge; }

    struct Pair {
        UdpFlowSender sender;
        std::shared_ptr<ChannelUdpSession> session;
    };
    static Pair create(const boost::asio::any_io_executor& ex, TargetAddr src, TargetAddr dst,
                       std::shared_ptr<UdpSession> reply, size_t byte_capacity = kDefaultByteCapacity);
    ~ChannelUdpSession() override;

    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                   const TargetAddr& dst) override;
    // "UDP session channel closed" once the sender is gone and the queue is empty.
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;
    // Everything already queued, at least one packet; "recv channel closed" when ended.
    boost::asio::awaitable<Result<std::vector<UdpPacket>>> recv_batch() override;
    // The first datagram, which opened the flow, and every payload queued since.
    std::optional<uint64_t> datagrams_received() const override;

    const TargetAddr& src() const { return src_; }
    const TargetAddr& dst() const { return dst_; }

private:
    using Channel = UdpFlowSender::Channel;
    ChannelUdpSession(TargetAddr src, TargetAddr dst, std::shared_ptr<UdpSession> reply, std::shared_ptr<Channel> ch)
        : src_(std::move(src)), dst_(std::move(dst)), reply_(std::move(reply)), ch_(std::move(ch)) {}
    // The next payload in arrival order, or nothing once the flow has ended.
    boost::asio::awaitable<std::optional<Payload>> next_payload();
    std::optional<Payload> next_queued_payload();

    TargetAddr src_;
    TargetAddr dst_;
    std::shared_ptr<UdpSession> reply_;
    std::shared_ptr<Channel> ch_;
};

}  // namespace korvane::proxy
