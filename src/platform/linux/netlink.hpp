#pragma once
// One rtnetlink request at a time, answered by the kernel's acknowledgement: links, addresses
// and routes are changed through it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace korvane::platform::linux_nl {

class NetlinkRequest {
public:
    NetlinkRequest(uint16_t type, uint16_t flags) {
        hdr()->nlmsg_len = NLMSG_LENGTH(0);
        hdr()->nlmsg_type = type;
        hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
        hdr()->nlmsg_seq = 1;
    }
    template <class T>
    T* body() {
        auto* p = reinterpret_cast<T*>(buf_.data() + hdr()->nlmsg_len);
        hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + NLMSG_ALIGN(sizeof(T));
        std::memset(p, 0, sizeof(T));
        return p;
    }
    void attr(uint16_t type, const void* data, size_t len) {
        auto* a = reinterpret_cast<rtattr*>(buf_.data() + NLMSG_ALIGN(hdr()->nlmsg_len));
        a->rta_type = type;
        a->rta_len = RTA_LENGTH(len);
        std::memcpy(RTA_DATA(a), data, len);
        hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + RTA_ALIGN(a->rta_len);
    }
    template <class T>
    void attr(uint16_t type, const T& value) {
        attr(type, &value, sizeof value);
    }
    // A route's metrics holding its MTU.
    void route_mtu(uint32_t mtu) {
        struct {
            rtattr head;
            uint32_t mtu;
        } metrics{{static_cast<unsigned short>(RTA_LENGTH(sizeof mtu)), RTAX_MTU}, mtu};
        attr(RTA_METRICS, metrics);
    }

    // 0 when the kernel acknowledged the request, else its errno (or the socket's).
    int send();
    // For a request made with NLM_F_DUMP: calls `each` with every message of the answer, in
    // order; 0 once the kernel ended it, else its errno (or the socket's).
    int dump(const std::function<void(const nlmsghdr&)>& each);

private:
    nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    alignas(nlmsghdr) std::array<char, 512> buf_{};
};

}  // namespace korvane::platform::linux_nl
