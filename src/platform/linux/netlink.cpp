#include "platform/linux/netlink.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace korvane::platform::linux_nl {

namespace {

// Sends `request` and hands every message of the answer to `each` until it returns true, which
// ends the exchange with `*result`.
int exchange(const nlmsghdr& request, size_t reply_size, const std::function<bool(const nlmsghdr&, int*)>& each) {
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return errno;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{s};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;
    std::vector<char> reply(reply_size);
    for (;;) {
        ssize_t n = ::recv(s, reply.data(), reply.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EPROTO;
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            int result = 0;
            if (each(*h, &result)) return result;
        }
    }
}

int error_of(const nlmsghdr& h) { return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error; }

}  // namespace

int NetlinkRequest::send() {
    return exchange(*hdr(), 4096, [](const nlmsghdr& h, int* result) {
        if (h.nlmsg_type != NLMSG_ERROR) return false;
        *result = error_of(h);
        return true;
    });
}

int NetlinkRequest::dump(const std::function<void(const nlmsghdr&)>& each) {
    // A dump's parts are as large as the kernel's largest, which it sizes to the reader's buffer.
    return exchange(*hdr(), 64 * 1024, [&](const nlmsghdr& h, int* result) {
        if (h.nlmsg_type == NLMSG_DONE) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
            *result = error_of(h);
            return *result != 0;
        }
        each(h);
        return false;
    });
}

}  // namespace korvane::platform::linux_nl
