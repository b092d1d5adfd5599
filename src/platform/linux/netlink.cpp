#include "platform/linux/netlink.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace korvane::platform::linux_nl {

int NetlinkRequest::send() {
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return errno;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{s};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s, buf_.data(), hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;
    std::array<char, 4096> reply{};
    for (;;) {
        ssize_t n = ::recv(s, reply.data(), reply.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != NLMSG_ERROR) continue;
            return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        }
    }
}

}  // namespace korvane::platform::linux_nl
