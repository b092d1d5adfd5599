#pragma once
// One UDP flow over one VMess stream whose request carried the UDP command: a datagram per
// chunk each way, the target named once in the request.

#include <memory>

#include "proxy/protocols/vmess/stream.hpp"
#include "proxy/udp_session.hpp"
#include "utils/async_mutex.hpp"

namespace korvane::proxy::vmess {

class VmessUdpSession final : public UdpSession {
public:
    VmessUdpSession(std::unique_ptr<VmessStream> stream, TargetAddr target);

    // The payload as one chunk to the target; the addresses are not used. An empty payload sends
    // nothing. One too large for a chunk is refused before any of it is sent: "vmess udp send:
    // failed to write entire datagram, written: 0".
    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                   const TargetAddr& dst) override;
    // One chunk from the target; "vmess udp stream closed" at its end or after a read error.
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;

private:
    // Writes and flushes the waiting datagram; what a failure leaves stays waiting.
    boost::asio::awaitable<Result<void>> finish_waiting();

    std::unique_ptr<VmessStream> stream_;
    TargetAddr target_;

    // Any thread: a cancelled wait for either throws.
    ThreadSafeAsyncMutex send_lock_;
    Payload waiting_;  // the datagram being written, until it is flushed
    bool written_ = false;
    size_t took_ = 0;
    bool flushed_ = true;

    ThreadSafeAsyncMutex recv_lock_;
    std::vector<uint8_t> recv_buf_;
};

}  // namespace korvane::proxy::vmess
