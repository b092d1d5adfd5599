// Linux: IP_MTU_DISCOVER / IPV6_DONTFRAG, UDP_SEGMENT, UDP_GRO, sendmmsg and recvmmsg.
#include "platform/udp_batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace korvane::platform {

namespace {

constexpr int kBatch = 32;
// A coalesced message holds up to 64 KiB; a plain one no more than a datagram.
constexpr size_t kSlot = 65536;
// Leaves room for the one control message that message() looks for, the UDP_GRO size: an int,
// which takes 24 bytes with header and padding on a 64-bit system.
constexpr size_t kControl = 64;

Error os_error(std::string what, int err) {
    return Error(std::move(what), {fmt::format("{} (os error {})", std::strerror(err), err)});
}

}  // namespace

// With `ipv6` set, a refusal of the IPv4 option is passed over, while a refusal of either IPv6
// option is an error. Options set before a failure stay set.
Result<void> set_udp_dont_fragment(int fd, bool ipv6) {
    int pmtu = IP_PMTUDISC_DO;
    // A dual-stack IPv6 socket sends IPv4 datagrams by the IPv4 option, so it gets both.
    if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) != 0 && !ipv6)
        return os_error("don't fragment", errno);
    if (ipv6) {
        int v6 = IPV6_PMTUDISC_DO;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6) != 0) return os_error("don't fragment", errno);
        int on = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on) != 0) return os_error("don't fragment", errno);
    }
    return {};
}

// False when the kernel refuses the option. Once it is on, one received message may hold several
// datagrams of a flow, to be cut apart by the segment size that message() gives.
bool enable_udp_gro(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// Sends `data` as datagrams of `segment` bytes, the last one possibly shorter, without waiting.
// With len 3000 and segment 1200, count is (3000 + 1199) / 1200 = 3: datagrams of 1200, 1200 and
// 600 bytes. Gives the number of datagrams dealt with, or a negative errno.
int send_udp_train(int fd, const uint8_t* data, size_t len, size_t segment, const boost::asio::ip::udp::endpoint& to,
                   bool offload) {
    if (len == 0 || segment == 0) return 0;
    size_t count = (len + segment - 1) / segment;
    auto* name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(to.data()));
    auto namelen = static_cast<socklen_t>(to.size());
    if (offload || count == 1) {
        iovec iov{const_cast<uint8_t*>(data), len};
        msghdr msg{};
        msg.msg_name = name;
        msg.msg_namelen = namelen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        // A single datagram goes out as it is; only a longer train needs the kernel told where to
        // cut.
        if (count > 1) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            auto seg = static_cast<uint16_t>(segment);
            std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        }
        ssize_t n;
        do n = sendmsg(fd, &msg, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        // The train is one system call here, so it is reported whole or as an error, never in
        // part.
        return n < 0 ? -errno : static_cast<int>(count);
    }
    mmsghdr msgs[kMaxTrainSegments];
    iovec iovs[kMaxTrainSegments];
    size_t done = 0;
    while (done < count) {
        size_t batch = std::min(count - done, kMaxTrainSegments);
        for (size_t i = 0; i < batch; ++i) {
            size_t off = (done + i) * segment;
            // The last datagram takes what is left: at offset 2400 of 3000 that is 600 bytes, not
            // 1200.
            iovs[i] = iovec{const_cast<uint8_t*>(data + off), std::min(segment, len - off)};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = name;
            msgs[i].msg_hdr.msg_namelen = namelen;
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n;
        do n = sendmmsg(fd, msgs, static_cast<unsigned>(batch), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        // sendmmsg gives an error only when the first message of the batch fails, so the oversized
        // datagram is the one at `done`. A failure further on shows as a short count, and the next
        // turn starts at that message.
        if (n < 0 && errno == EMSGSIZE) {
            // Larger than the path takes: that one is lost, the rest still go.
            ++done;
            continue;
        }
        // An error after some progress, such as a full send buffer, is hidden behind the count, so
        // the caller can go on from `done` * `segment`. The count includes datagrams skipped as
        // too large.
        if (n <= 0) return done > 0 ? static_cast<int>(done) : (n < 0 ? -errno : 0);
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

// Index i in each array, and the slot at kSlot * i in `bytes`, belong to message i. The buffer
// spans 32 * 65536 bytes, 2 MiB.
struct UdpReceiveBatch::Storage {
    // Left uninitialised: the kernel writes only what it receives, so untouched pages stay free.
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[kSlot * kBatch]};
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage names[kBatch];
    alignas(cmsghdr) char control[kBatch][kControl];
};

UdpReceiveBatch::UdpReceiveBatch() : s_(std::make_unique<Storage>()) {}
// Defined here because deleting Storage needs its full definition.
UdpReceiveBatch::~UdpReceiveBatch() = default;

// Sets up each header anew, because recvmmsg overwrites the name and control lengths with what it
// received. Gives the number of messages, 0 when none is waiting, or a negative errno; each call
// overwrites the messages of the one before.
int UdpReceiveBatch::receive(int fd) {
    for (int i = 0; i < kBatch; ++i) {
        s_->iovs[i] = iovec{s_->bytes.get() + kSlot * static_cast<size_t>(i), kSlot};
        auto& h = s_->msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &s_->names[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &s_->iovs[i];
        h.msg_iovlen = 1;
        h.msg_control = s_->control[i];
        h.msg_controllen = kControl;
        s_->msgs[i].msg_len = 0;
    }
    int n;
    do n = recvmmsg(fd, s_->msgs, kBatch, MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    return n;
}

// `i` must be below the count the last receive() gave. The bytes are not copied: the result points
// into the slot and holds only until the next receive().
UdpReceiveBatch::Message UdpReceiveBatch::message(int i) const {
    const auto& m = s_->msgs[i];
    Message out{s_->bytes.get() + kSlot * static_cast<size_t>(i), m.msg_len, m.msg_len, {}};
    if (m.msg_hdr.msg_flags & MSG_TRUNC) out.len = 0;  // larger than any datagram of ours: dropped
    auto* h = const_cast<msghdr*>(&m.msg_hdr);
    for (cmsghdr* cm = CMSG_FIRSTHDR(h); cm; cm = CMSG_NXTHDR(h, cm)) {
        // The kernel joined datagrams of this size: 3000 bytes with a size of 1200 are datagrams
        // of 1200, 1200 and 600. Without this control message the whole message counts as one
        // datagram.
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int seg = 0;
            std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
            if (seg > 0) out.segment = static_cast<size_t>(seg);
        }
    }
    if (out.segment == 0) out.segment = out.len;
    // Capped so that the copy cannot run past the endpoint's own storage.
    size_t namelen = std::min<size_t>(m.msg_hdr.msg_namelen, out.from.capacity());
    std::memcpy(out.from.data(), &s_->names[i], namelen);
    out.from.resize(namelen);
    return out;
}

}  // namespace korvane::platform
