#pragma once
// What the kernel holds for a test's TCP socket: queued bytes and the data segments it sent.

#include <cstdint>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace korvane::test {

// SIOCOUTQ, SIOCOUTQNSD or FIONREAD of `fd`; -1 when the call fails.
inline int queued_bytes(int fd, unsigned long request) {
    int n = -1;
    ::ioctl(fd, request, &n);
    return n;
}

// The kernel's TCP_INFO goes on past the C library's copy of it, up to the data segments sent.
struct FullTcpInfo {
    tcp_info base;
    uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
};

inline uint32_t data_segments_out(int fd) {
    FullTcpInfo info{};
    socklen_t len = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.data_segs_out;
}

}  // namespace korvane::test
