#include "proxy/udp_session.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/async_mutex.hpp"
#include "utils/log_task_end.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

Payload make_payload(std::span<const uint8_t> bytes) {
    return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

awaitable<Result<size_t>> UdpSession::send_batch(std::span<const UdpPacket> packets) {
    size_t total = 0;
    for (const auto& p : packets) {
        auto r = co_await send_to(p.payload, p.src, p.dst);
        if (!r) co_return std::move(r).error();
        total += *r;
    }
    co_return total;
}

awaitable<Result<std::vector<UdpPacket>>> UdpSession::recv_batch() {
    auto r = co_await recv_from();
    if (!r) co_return std::move(r).error();
    std::vector<UdpPacket> out;
    out.push_back(std::move(r).value());
    co_return out;
}

CancelSignal UdpSession::close_signal() { return CancelSignal(); }

// Closing an Asio channel drops what it still holds, so the end of a flow travels through the
// queue as a null payload behind the real ones.
struct UdpFlowSender::Channel {
    // The count never binds before the bytes do: every payload costs at least the charge. One
    // slot more keeps room for the end of the flow.
    Channel(const asio::any_io_executor& ex, size_t byte_capacity)
        : queue(ex, byte_capacity / ChannelUdpSession::kDatagramCharge + 1), capacity(byte_capacity) {}
    asio::experimental::concurrent_channel<void(error_code, Payload)> queue;
    const size_t capacity;
    std::atomic<size_t> bytes{0};  // the cost of what is queued
    // Receives of one session take turns; a cancelled wait for the turn throws.
    ThreadSafeAsyncMutex lock;
    bool ended = false;  // under the receive lock
    // Payloads queued so far. Counted before they are visible to the receiver, so a session that
    // sees a payload has seen it counted.
    std::atomic<uint64_t> queued{0};

    bool try_queue(Payload payload) {
        const size_t cost = ChannelUdpSession::queue_cost(payload);
        if (bytes.fetch_add(cost) + cost > capacity) {
            bytes.fetch_sub(cost);
            return false;
        }
        queued.fetch_add(1);
        if (queue.try_send(error_code{}, std::move(payload))) return true;
        queued.fetch_sub(1);
        bytes.fetch_sub(cost);
        return false;
    }
    void taken(const Payload& p) { bytes.fetch_sub(ChannelUdpSession::queue_cost(p)); }
};

UdpFlowSender& UdpFlowSender::operator=(UdpFlowSender&& other) noexcept {
    if (this != &other) {
        finish();
        ch_ = std::move(other.ch_);
    }
    return *this;
}

UdpFlowSender::~UdpFlowSender() { finish(); }

void UdpFlowSender::finish() {
    if (!ch_) return;
    auto ch = std::move(ch_);
    if (ch->queue.try_send(error_code{}, Payload{}) || !ch->queue.is_open()) return;
    // Full: the end waits for room behind the queued payloads. A session that goes away closes
    // the queue, which ends this wait too.
    asio::co_spawn(
        ch->queue.get_executor(),
        [ch]() -> awaitable<void> {
            const error_code no_error;
            Payload end;
            co_await ch->queue.async_send(no_error, std::move(end), asio::as_tuple(asio::use_awaitable));
        },
        LogTaskEnd{"korvane::proxy::udp_session", "UDP flow end"});
}

bool UdpFlowSender::try_send(Payload payload) { return ch_ && payload && ch_->try_queue(std::move(payload)); }

bool UdpFlowSender::session_gone() const { return !ch_ || !ch_->queue.is_open(); }

ChannelUdpSession::Pair ChannelUdpSession::create(const asio::any_io_executor& ex, TargetAddr src, TargetAddr dst,
                                                  std::shared_ptr<UdpSession> reply, size_t byte_capacity) {
    auto ch = std::make_shared<Channel>(ex, byte_capacity);
    auto session = std::shared_ptr<ChannelUdpSession>(
        new ChannelUdpSession(std::move(src), std::move(dst), std::move(reply), ch));
    return Pair{UdpFlowSender(std::move(ch)), std::move(session)};
}

ChannelUdpSession::~ChannelUdpSession() {
    // Closing completes only waiting receivers; a sender still waiting to queue the end of the
    // flow is released by the cancel.
    ch_->queue.close();
    ch_->queue.cancel();
}

awaitable<Result<size_t>> ChannelUdpSession::send_to(Payload payload, const TargetAddr& src, const TargetAddr& dst) {
    co_return co_await reply_->send_to(std::move(payload), src, dst);
}

awaitable<std::optional<Payload>> ChannelUdpSession::next_payload() {
    if (ch_->ended) co_return std::nullopt;
    auto [ec, p] = co_await ch_->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled receive reports channel_cancelled, not operation_aborted: ask the coroutine
    // whether it is being cancelled, so a cancelled task unwinds instead of reporting an end.
    if (ec && co_await being_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    if (ec || !p) {
        ch_->ended = true;
        co_return std::nullopt;
    }
    ch_->taken(p);
    co_return std::move(p);
}

std::optional<Payload> ChannelUdpSession::next_queued_payload() {
    std::optional<Payload> out;
    if (ch_->ended) return out;
    ch_->queue.try_receive([&](error_code ec, Payload p) {
        if (ec || !p) {
            ch_->ended = true;
        } else {
            ch_->taken(p);
            out = std::move(p);
        }
    });
    return out;
}

awaitable<Result<UdpPacket>> ChannelUdpSession::recv_from() {
    auto turn = co_await ch_->lock.lock();
    if (!turn) throw_wait_cancelled();
    auto p = co_await next_payload();
    if (!p) co_return Error("UDP session channel closed");
    co_return UdpPacket{src_, dst_, std::move(*p)};
}

awaitable<Result<std::vector<UdpPacket>>> ChannelUdpSession::recv_batch() {
    auto turn = co_await ch_->lock.lock();
    if (!turn) throw_wait_cancelled();
    auto p = co_await next_payload();
    if (!p) co_return Error("recv channel closed");
    std::vector<UdpPacket> out;
    out.push_back(UdpPacket{src_, dst_, std::move(*p)});
    while (auto more = next_queued_payload()) out.push_back(UdpPacket{src_, dst_, std::move(*more)});
    co_return out;
}

std::optional<uint64_t> ChannelUdpSession::datagrams_received() const { return 1 + ch_->queued.load(); }

}  // namespace korvane::proxy
