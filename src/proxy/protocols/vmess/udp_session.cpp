/*
 * Sends and receives UDP datagrams as single chunks of one VMess stream. A send parks its payload
 * in a single slot, then writes and flushes it. The progress flags are members, so a send that
 * failed or was cancelled halfway is resumed by the next one before its own payload goes out.
 * Receiving has its own lock and buffer, so neither direction waits for the other's lock.
 */
#include "proxy/protocols/vmess/udp_session.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"

namespace korvane::proxy::vmess {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr std::string_view kLog = "korvane::proxy::outbound::vmess::vmess_impl::datagram";
constexpr size_t kRecvBuffer = 65535;
}  // namespace

VmessUdpSession::VmessUdpSession(std::unique_ptr<VmessStream> stream, TargetAddr target)
    : stream_(std::move(stream)), target_(std::move(target)) {}

// Needs send_lock_ held and waiting_ set. After a failed flush written_ stays true, so the next
// call skips the write and only flushes.
awaitable<Result<void>> VmessUdpSession::finish_waiting() {
    if (!written_) {
        // A chunk the stream took in part is finished from its own bytes, never sealed again.
        auto n = co_await stream_->write_some(asio::buffer(*waiting_));
        if (!n) co_return std::move(n).error();
        written_ = true;
        took_ = *n;
        KLOG_DEBUG(kLog, "send udp packet to remote vmess server, len: {}", took_);
    }
    auto flushed = co_await stream_->flush();
    if (!flushed) co_return flushed;
    flushed_ = true;
    // The slot is emptied before the length check: a short write is reported once and not retried
    // by the next send.
    size_t took = std::exchange(took_, 0);
    size_t size = waiting_->size();
    waiting_.reset();
    written_ = false;
    if (took < size) co_return Error(fmt::format("failed to write entire datagram, written: {}", took));
    co_return Result<void>{};
}

awaitable<Result<size_t>> VmessUdpSession::send_to(Payload payload, const TargetAddr&, const TargetAddr&) {
    auto guard = co_await send_lock_.lock();
    if (!guard) throw_wait_cancelled();
    // If the earlier datagram fails again, its error goes to this caller and the new payload is
    // not taken.
    if (!flushed_) {
        auto previous = co_await finish_waiting();
        if (!previous) co_return headed("vmess udp send", std::move(previous).error());
    }
    size_t size = payload ? payload->size() : 0;
    // An empty chunk is the end of the body: the server would end the whole flow.
    if (size == 0) co_return size_t{0};
    // A cut datagram would reach the target as if it were whole.
    if (size > stream_->max_chunk_plain())
        co_return Error("vmess udp send: failed to write entire datagram, written: 0");
    // Set before the first wait in finish_waiting, so a cancellation there leaves a state the next
    // send can resume.
    waiting_ = std::move(payload);
    written_ = false;
    flushed_ = false;
    auto sent = co_await finish_waiting();
    if (!sent) co_return headed("vmess udp send", std::move(sent).error());
    co_return size;
}

awaitable<Result<UdpPacket>> VmessUdpSession::recv_from() {
    auto guard = co_await recv_lock_.lock();
    if (!guard) throw_wait_cancelled();
    // Allocated by the first receive and reused after it.
    if (recv_buf_.empty()) recv_buf_.resize(kRecvBuffer);
    auto n = co_await stream_->read_chunk(asio::buffer(recv_buf_));
    if (!n || *n == 0) co_return Error("vmess udp stream closed");
    // Chunks carry no address here, so the source is the target fixed at construction.
    co_return UdpPacket{target_, TargetAddr(), make_payload(std::span<const uint8_t>(recv_buf_.data(), *n))};
}

}  // namespace korvane::proxy::vmess
