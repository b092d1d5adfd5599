#pragma once
// One UDP flow over one VMess stream whose request carried the UDP command: a datagram per
// chunk each way, the target named once in the request.

#include <memory>
#include <mutex>

#include "proxy/cancel_signal.hpp"
#include "proxy/protocols/vmess/stream.hpp"
#include "proxy/udp_session.hpp"

namespace korvane::proxy::vmess {

// A lock that waits without blocking its thread; first come is not guaranteed to be first served.
class AsyncLock {
public:
    class Guard {
    public:
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->unlock();
        }

    private:
        AsyncLock* lock_;
    };
    boost::asio::awaitable<Guard> lock();

private:
    void unlock();
    std::mutex mutex_;
    bool locked_ = false;
    CancelSignal released_;  // fired and replaced at every unlock
};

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

    AsyncLock send_lock_;
    Payload waiting_;  // the datagram being written, until it is flushed
    bool written_ = false;
    size_t took_ = 0;
    bool flushed_ = true;

    AsyncLock recv_lock_;
    std::vector<uint8_t> recv_buf_;
};

}  // namespace korvane::proxy::vmess
