#pragma once
// The operating system's side of a busy UDP socket: the don't-fragment bit, and many datagrams
// per system call each way (segmentation offload, batched sends, batched and coalesced receives).
// All calls take the socket's descriptor and never block: the socket is non-blocking.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "utils/error.hpp"

namespace korvane::platform {

// Every datagram the socket sends carries the don't-fragment bit (IPv6: the host does not
// fragment either): a datagram larger than the path fails to leave or is dropped on the way,
// instead of arriving in fragments, which is what lets a path-MTU probe tell anything.
Result<void> set_udp_dont_fragment(int fd, bool ipv6);

// Asks the kernel to hand over datagrams of one flow coalesced (UDP_GRO); false where it cannot.
bool enable_udp_gro(int fd);

// Sends `len` bytes from `data` to `to` as datagrams of `segment` bytes each (the last may be
// shorter), in one system call: with `offload`, one datagram train the kernel cuts (UDP_SEGMENT);
// otherwise one message per datagram (sendmmsg). Gives how many datagrams went out, or a negative
// errno (EAGAIN: the send buffer is full; EIO or EINVAL with `offload`: the device cannot
// segment, send without).
int send_udp_train(int fd, const uint8_t* data, size_t len, size_t segment, const boost::asio::ip::udp::endpoint& to,
                   bool offload);

// At most 64 segments in one train, and at most this many bytes.
inline constexpr size_t kMaxTrainSegments = 64;
inline constexpr size_t kMaxTrainBytes = 65000;

// Received datagrams, a batch of them per system call (recvmmsg). With coalescing on, one
// message may hold several datagrams of one sender, each `segment` bytes but the last.
class UdpReceiveBatch {
public:
    struct Message {
        const uint8_t* data;
        size_t len;
        size_t segment;  // the datagram size within the message (len when not coalesced)
        boost::asio::ip::udp::endpoint from;
    };

    UdpReceiveBatch();
    ~UdpReceiveBatch();
    UdpReceiveBatch(const UdpReceiveBatch&) = delete;
    UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

    // Reads what is waiting, up to the batch's size. Gives the number of messages, 0 when none
    // waits, or a negative errno (an ICMP error of an earlier send is one: the socket goes on).
    int receive(int fd);
    Message message(int i) const;

private:
    struct Storage;
    std::unique_ptr<Storage> s_;
};

}  // namespace korvane::platform
