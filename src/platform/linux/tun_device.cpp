// Linux: /dev/net/tun with IFF_TUN | IFF_NO_PI | IFF_VNET_HDR; addresses, MTU and link state
// through rtnetlink.
#include "platform/tun_device.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/netlink.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace {

constexpr std::string_view kLog = "korvane::platform::tun";
// Below this the kernel switches IPv6 off on a link.
constexpr uint16_t kIpv6MinMtu = 1280;

Result<void> send(linux_nl::NetlinkRequest& req) {
    if (int err = req.send()) return Error::from_os(err);
    return {};
}

Result<void> set_link(uint32_t index, bool up, std::optional<uint32_t> mtu) {
    linux_nl::NetlinkRequest req(RTM_NEWLINK, 0);
    auto* ifi = req.body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index);
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
    if (mtu) req.attr(IFLA_MTU, &*mtu, sizeof *mtu);
    return send(req);
}

Result<void> add_address(uint32_t index, int family, const void* addr, size_t len, uint8_t prefix,
                         uint32_t flags = 0) {
    linux_nl::NetlinkRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    auto* ifa = req.body<ifaddrmsg>();
    ifa->ifa_family = static_cast<uint8_t>(family);
    ifa->ifa_prefixlen = prefix;
    ifa->ifa_index = index;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    if (family == AF_INET6) flags |= IFA_F_NODAD;
    ifa->ifa_flags = static_cast<uint8_t>(flags);
    req.attr(IFA_LOCAL, addr, len);
    req.attr(IFA_ADDRESS, addr, len);
    if (flags > 0xFF) req.attr(IFA_FLAGS, flags);  // the flags that do not fit the header's byte
    return send(req);
}

Result<void> delete_address(uint32_t index, int family, const void* addr, size_t len, uint8_t prefix) {
    linux_nl::NetlinkRequest req(RTM_DELADDR, 0);
    auto* ifa = req.body<ifaddrmsg>();
    ifa->ifa_family = static_cast<uint8_t>(family);
    ifa->ifa_prefixlen = prefix;
    ifa->ifa_index = index;
    req.attr(IFA_LOCAL, addr, len);
    req.attr(IFA_ADDRESS, addr, len);
    return send(req);
}

// The route the kernel would add for the address's network, with an MTU.
Result<void> add_prefix_route(uint32_t index, const net::Ipv4Net& net, uint16_t mtu) {
    linux_nl::NetlinkRequest req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
    auto* rt = req.body<rtmsg>();
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = net.prefix;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_KERNEL;
    rt->rtm_scope = RT_SCOPE_LINK;
    rt->rtm_type = RTN_UNICAST;
    uint32_t mask = net.prefix == 0 ? 0 : ~uint32_t{0} << (32 - net.prefix);
    auto network = boost::asio::ip::address_v4(net.addr.to_uint() & mask).to_bytes();
    req.attr(RTA_DST, network);
    req.attr(RTA_PREFSRC, net.addr.to_bytes());
    req.attr(RTA_OIF, index);
    req.route_mtu(mtu);
    return send(req);
}

Result<void> set_ipv6_conf(const std::string& name, std::string_view key, unsigned value) {
    std::ofstream f(fmt::format("/proc/sys/net/ipv6/conf/{}/{}", name, key));
    if (!f) return Error::from_os(errno);
    f << value;
    f.flush();
    if (!f) return Error::from_os(errno);
    return {};
}

// The virtio-net header (linux/virtio_net.h, which does not compile as C++), in the machine's
// byte order: the kernel's for a TUN device unless told otherwise.
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1, VIRTIO_NET_HDR_GSO_TCPV6 = 4,
                  VIRTIO_NET_HDR_GSO_ECN = 0x80;

// Room for the header of an adopted descriptor, which its owner may have set larger than ours.
constexpr size_t kMaxHeader = 64;

// With the header the kernel takes TCP super-segments of up to 64 KiB from us, their checksums
// left to it, and hands us its own the same way: one read or write instead of one per segment.
// No ECN offload: a super-segment whose first segment alone carries CWR is cut by the kernel.
size_t enable_offload(int fd) {
    int size = sizeof(virtio_net_hdr);
    (void)::ioctl(fd, TUNSETVNETHDRSZ, &size);
    if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0);
    return sizeof(virtio_net_hdr);
}

// What an adopted descriptor was opened with.
size_t header_size_of(int fd) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0 || !(ifr.ifr_flags & IFF_VNET_HDR)) return 0;
    int size = 0;
    if (::ioctl(fd, TUNGETVNETHDRSZ, &size) != 0) return 0;
    return static_cast<size_t>(size);
}

std::optional<std::string> device_name(int fd) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return std::nullopt;
    return std::string(ifr.ifr_name);
}

}  // namespace

Result<std::shared_ptr<TunDevice>> TunDevice::create(const TunDeviceSettings& s) {
    if (s.name.size() >= IFNAMSIZ) return Error(fmt::format("TUN device name too long: {}", s.name));
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error::from_os(errno).context("Failed to open /dev/net/tun");
    std::shared_ptr<TunDevice> dev(new TunDevice(fd));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, s.name.data(), s.name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) == 0) {
        dev->header_size_ = enable_offload(fd);
    } else {
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0)
            return Error::from_os(errno).context(fmt::format("Failed to create TUN device {}", s.name));
    }

    auto index = dev->index();
    if (!index) return Error::from_os(errno).context(fmt::format("TUN device {} has no index", s.name));
    // One MTU per link, and IPv6 runs only from 1280 up: the link takes the larger of the two,
    // and a smaller IPv4 MTU is held by the IPv4 routes into the adapter, the address's own
    // network route among them (made here instead of by the kernel, which would make it without).
    uint16_t link_mtu = std::max({s.ipv4_mtu, s.ipv6_mtu, kIpv6MinMtu});
    dev->ipv4_ = s.ipv4;
    if (s.ipv4_mtu < link_mtu) dev->ipv4_route_mtu_ = s.ipv4_mtu;
    auto bytes4 = s.ipv4.addr.to_bytes();
    KV_TRY(add_address(*index, AF_INET, bytes4.data(), bytes4.size(), s.ipv4.prefix,
                       dev->ipv4_route_mtu_ ? IFA_F_NOPREFIXROUTE : 0)
               .context(fmt::format("Failed to set address {}/{}", s.ipv4.addr.to_string(), s.ipv4.prefix)));
    KV_TRY(set_link(*index, true, link_mtu).context("Failed to bring the TUN device up"));
    KV_TRY(dev->add_ipv4_prefix_route());
    if (auto r = set_ipv6_conf(s.name, "mtu", std::min(s.ipv6_mtu, link_mtu)); !r)
        KLOG_WARN(kLog, "Failed to set the IPv6 MTU of {}: {}", s.name, r.error().one_line());
    dev->ipv6_ = s.ipv6;
    dev->add_ipv6_address(false);
    if (!dev->carries_ipv6()) KLOG_WARN(kLog, "IPv6 is switched off on {}: it carries IPv4 only", s.name);
    return dev;
}

void TunDevice::add_ipv6_address(bool anew) const {
    auto i = index();
    if (!i) return;
    auto bytes = ipv6_->addr.to_bytes();
    if (anew) (void)delete_address(*i, AF_INET6, bytes.data(), bytes.size(), ipv6_->prefix);
    // IPv4 alone still works: the routes then refuse IPv6.
    if (auto r = add_address(*i, AF_INET6, bytes.data(), bytes.size(), ipv6_->prefix); !r)
        KLOG_WARN(kLog, "Failed to set address {}/{}: {}", ipv6_->addr.to_string(), ipv6_->prefix,
                  r.error().one_line());
}

Result<void> TunDevice::add_ipv4_prefix_route() const {
    // A /32 has no network route to hold.
    if (!ipv4_route_mtu_ || ipv4_->prefix >= 32) return {};
    auto i = index();
    if (!i) return Error("TUN device has no index");
    return add_prefix_route(*i, *ipv4_, ipv4_route_mtu_)
        .context(fmt::format("Failed to add the route of {}/{}", ipv4_->addr.to_string(), ipv4_->prefix));
}

Result<std::shared_ptr<TunDevice>> TunDevice::adopt(int fd) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Error::from_os(errno).context(fmt::format("Failed to use TUN descriptor {}", fd));
    std::shared_ptr<TunDevice> dev(new TunDevice(own));
    int flags = ::fcntl(own, F_GETFL);
    if (flags < 0 || ::fcntl(own, F_SETFL, flags | O_NONBLOCK) != 0)
        return Error::from_os(errno).context(fmt::format("Failed to use TUN descriptor {}", fd));
    dev->header_size_ = header_size_of(own);
    if (dev->header_size_ > kMaxHeader)
        return Error(fmt::format("TUN descriptor {} has an offload header of {} bytes", fd, dev->header_size_));
    return dev;
}

TunDevice::~TunDevice() { ::close(fd_); }

Result<int> TunDevice::duplicate_fd() const {
    int fd = ::dup(fd_);
    if (fd < 0) return Error::from_os(errno);
    return fd;
}

Result<std::optional<size_t>> read_tun_packet(int fd, std::span<uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
        return Error::from_os(errno);
    }
}

Result<bool> write_tun_packet(int fd, std::span<const uint8_t> packet) {
    for (;;) {
        ssize_t n = ::write(fd, packet.data(), packet.size());
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        return Error::from_os(errno);
    }
}

Result<std::optional<size_t>> read_tun_packet(int fd, size_t header_size, std::span<uint8_t> buf,
                                              TunOffload& offload) {
    if (header_size == 0) {
        offload = TunOffload{};
        return read_tun_packet(fd, buf);
    }
    std::array<uint8_t, kMaxHeader> head{};
    iovec iov[2] = {{head.data(), std::min(header_size, kMaxHeader)}, {buf.data(), buf.size()}};
    for (;;) {
        ssize_t n = ::readv(fd, iov, 2);
        if (n == 0) return std::optional<size_t>(size_t{0});
        if (n > 0) {
            if (static_cast<size_t>(n) <= header_size) return Error("TUN read shorter than its header");
            virtio_net_hdr h;
            std::memcpy(&h, head.data(), sizeof h);
            offload = TunOffload{};
            offload.needs_csum = h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM;
            offload.csum_start = h.csum_start;
            offload.csum_offset = h.csum_offset;
            switch (h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
            case VIRTIO_NET_HDR_GSO_TCPV4: offload.gso = TunOffload::Gso::tcp4; break;
            case VIRTIO_NET_HDR_GSO_TCPV6: offload.gso = TunOffload::Gso::tcp6; break;
            case VIRTIO_NET_HDR_GSO_NONE: break;
            default: return Error(fmt::format("TUN packet of segmentation type {}", h.gso_type));
            }
            if (offload.gso != TunOffload::Gso::none) {
                offload.hdr_len = h.hdr_len;
                offload.gso_size = h.gso_size;
            }
            return std::optional<size_t>(static_cast<size_t>(n) - header_size);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
        return Error::from_os(errno);
    }
}

Result<bool> write_tun_packet(int fd, size_t header_size, const TunOffload& offload,
                              std::span<const uint8_t> packet) {
    if (header_size == 0) return write_tun_packet(fd, packet);
    std::array<uint8_t, kMaxHeader> head{};
    virtio_net_hdr h{};
    if (offload.needs_csum) {
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.csum_start = offload.csum_start;
        h.csum_offset = offload.csum_offset;
    }
    if (offload.gso != TunOffload::Gso::none) {
        h.gso_type = offload.gso == TunOffload::Gso::tcp4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
        h.hdr_len = offload.hdr_len;
        h.gso_size = offload.gso_size;
    }
    std::memcpy(head.data(), &h, sizeof h);
    iovec iov[2] = {{head.data(), std::min(header_size, kMaxHeader)},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
        ssize_t n = ::writev(fd, iov, 2);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        return Error::from_os(errno);
    }
}

std::optional<std::string> TunDevice::name() const { return device_name(fd_); }

std::optional<uint32_t> TunDevice::index() const {
    auto n = name();
    if (!n) return std::nullopt;
    unsigned i = if_nametoindex(n->c_str());
    if (i == 0) return std::nullopt;
    return i;
}

bool TunDevice::carries_ipv6() const {
    auto n = name();
    if (!n) return false;
    // The link's IPv6 settings exist only while IPv6 runs on it.
    std::ifstream f(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", *n));
    int disabled = 1;
    return f >> disabled && disabled == 0;
}

Result<void> TunDevice::enable() {
    auto i = index();
    if (!i) return Error("TUN device has no index");
    KV_TRY(set_link(*i, true, std::nullopt));
    // An IPv6 address kept over a down and up can come back without the local route that lets
    // the kernel take packets to it (when the down came before the address had settled), and
    // then every reply from the stack is dropped: ours is made anew.
    if (ipv6_ && carries_ipv6()) add_ipv6_address(true);
    // Going down took it away, and the kernel makes only those of the addresses it made itself.
    return add_ipv4_prefix_route();
}

Result<void> TunDevice::disable() {
    auto i = index();
    if (!i) return Error("TUN device has no index");
    // Linux drops a link's IPv6 addresses when it goes down; the adapter comes back up with its own.
    if (auto n = name()) (void)set_ipv6_conf(*n, "keep_addr_on_down", 1);
    return set_link(*i, false, std::nullopt);
}

}  // namespace korvane::platform
