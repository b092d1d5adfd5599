// Linux: getifaddrs and the kernel's route tables for interfaces, netlink for address changes,
// SO_BINDTOIFINDEX for binding.
#include "platform/net.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/proc_text.hpp"
#include "utils/ip_unmapped.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kLog = "korvane::utils::socket::platform::linux";

// A file that cannot be opened gives an empty string, so a system without IPv6 routes in /proc
// simply yields no IPv6 gateways.
std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes the whole string or nothing: "0003" gives 3, while "Destination" stops after "De" and is
// refused. Empty text and values over 32 bits are refused too.
std::optional<uint32_t> hex32(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The kernel writes these addresses as 32 digits without colons, already in network order, so each
// pair is one byte: "fe80..." starts with the bytes fe and 80.
std::optional<ip::address_v6> hex_v6(std::string_view s) {
    if (s.size() != 32) return std::nullopt;
    ip::address_v6::bytes_type b{};
    for (size_t k = 0; k < 16; ++k) {
        auto [p, ec] = std::from_chars(s.data() + 2 * k, s.data() + 2 * k + 2, b[k], 16);
        if (ec != std::errc()) return std::nullopt;
    }
    return ip::address_v6(b);
}

// Counts the set bits, so the byte order of the mask does not matter: ff ff ff 00 gives 24. A
// missing mask or another address family gives 0.
uint8_t prefix_of(const sockaddr* mask) {
    if (!mask) return 0;
    int bits = 0;
    if (mask->sa_family == AF_INET) {
        bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    } else if (mask->sa_family == AF_INET6) {
        for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
    }
    return static_cast<uint8_t>(bits);
}

}  // namespace

// Keeps only default routes that go through a gateway. Fields 1, 2, 3 and 7 are destination,
// gateway, flags and mask, all in hex.
std::vector<RouteGateway> parse_ipv4_routes(std::string_view text) {
    std::vector<RouteGateway> out;
    for (auto line : linux_proc::split_lines(text)) {
        auto f = linux_proc::split_fields(line);
        if (f.size() < 8) continue;
        auto dst = hex32(f[1]), gw = hex32(f[2]), flags = hex32(f[3]), mask = hex32(f[7]);
        if (!dst || !gw || !flags || !mask) continue;  // the header line
        // The mask must be zero as well: a route for the lower half of the address space also has
        // destination 0, but its mask is not empty. As for the gateway's byte order, "010200C0" on
        // a little-endian machine lies in memory as C0 00 02 01, which ntohl turns into C0000201.
        if (*dst != 0 || *mask != 0 || *gw == 0 || !(*flags & RTF_GATEWAY)) continue;
        // The kernel prints the address as stored, so its bytes in memory are network order.
        out.push_back({std::string(f[0]), ip::address_v4(ntohl(*gw))});
    }
    return out;
}

// The IPv6 table has other columns: destination, its prefix length, the next hop in field 4, flags
// in field 8 and the interface last. The prefix length is hex too, so a /64 reads "40".
std::vector<RouteGateway> parse_ipv6_routes(std::string_view text) {
    std::vector<RouteGateway> out;
    for (auto line : linux_proc::split_lines(text)) {
        auto f = linux_proc::split_fields(line);
        if (f.size() < 10) continue;
        auto dst = hex_v6(f[0]), hop = hex_v6(f[4]);
        auto plen = hex32(f[1]), flags = hex32(f[8]);
        if (!dst || !hop || !plen || !flags) continue;
        // An unspecified next hop means a default route without a gateway, which is skipped.
        if (!dst->is_unspecified() || *plen != 0 || hop->is_unspecified() || !(*flags & RTF_GATEWAY)) continue;
        out.push_back({std::string(f[9]), *hop});
    }
    return out;
}

// Keeps the servers in file order. Lines with other keywords and addresses that do not parse are
// passed over without an error.
std::vector<ip::address> parse_resolv_conf(std::string_view text) {
    std::vector<ip::address> out;
    for (auto line : linux_proc::split_lines(text)) {
        auto f = linux_proc::split_fields(line);
        if (f.size() < 2 || f[0] != "nameserver") continue;
        boost::system::error_code ec;
        auto a = ip::make_address(std::string(f[1]), ec);
        if (!ec) out.push_back(a);
    }
    return out;
}

// Builds the list in three steps: addresses merged by interface name, gateways added from the
// route tables, then sorting. If the system gives no address list, the result is empty, the same
// as for no interfaces.
std::vector<net::NetInterfacePtr> list_interfaces() {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return {};
    std::map<std::string, net::NetInterface> by_name;
    for (ifaddrs* a = head; a; a = a->ifa_next) {
        // Address labels ("eth0:1") belong to their interface.
        std::string name(a->ifa_name);
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        // getifaddrs gives an entry for each address, so one name comes up several times; only its
        // first entry creates the interface.
        auto [it, fresh] = by_name.try_emplace(name);
        net::NetInterface& i = it->second;
        if (fresh) {
            i.name = name;
            i.index = if_nametoindex(name.c_str());
        }
        // The link-level entry supplies the state. Up means both switched on (IFF_UP) and
        // operational (IFF_RUNNING), so a port without a cable does not count.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
            i.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
            i.loopback = a->ifa_flags & IFF_LOOPBACK;
        }
        // An entry may come without an address, and the casts below would read through null.
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            i.ipv4.push_back({ip::address_v4(ntohl(sin->sin_addr.s_addr)), prefix_of(a->ifa_netmask)});
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            ip::address_v6::bytes_type b;
            std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
            // The scope id is kept because a link-local address is ambiguous without it.
            i.ipv6.push_back({ip::address_v6(b, sin6->sin6_scope_id), prefix_of(a->ifa_netmask)});
        }
    }
    // Names and addresses have been copied by now, so nothing points into the list any more.
    freeifaddrs(head);

    for (const auto& r : parse_ipv4_routes(read_file("/proc/net/route")))
        if (auto it = by_name.find(r.iface); it != by_name.end()) {
            auto& gw = it->second.gateway;
            // Created by the first default route found, so an interface without one keeps an empty
            // gateway. The IPv6 pass below adds to the same object.
            if (!gw) gw.emplace();
            gw->ipv4.push_back(r.gateway.to_v4());
        }
    for (const auto& r : parse_ipv6_routes(read_file("/proc/net/ipv6_route")))
        if (auto it = by_name.find(r.iface); it != by_name.end()) {
            auto& gw = it->second.gateway;
            if (!gw) gw.emplace();
            gw->ipv6.push_back(r.gateway.to_v6());
        }

    std::vector<net::NetInterfacePtr> out;
    // Each interface is handed out as a shared constant: a snapshot that later changes of the
    // system do not touch.
    for (auto& [name, i] : by_name) out.push_back(std::make_shared<const net::NetInterface>(std::move(i)));
    // Sorted by the kernel's index. Equal indexes, such as 0 for interfaces that vanished before
    // the lookup, stay in the map's name order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->index < b->index; });
    return out;
}

void make_uninheritable(int fd) {
    // FD_CLOEXEC is the only descriptor flag: no need to read the others first.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

namespace {
// An address into the four 32-bit words of an inet_diag socket id, in network order.
void put_diag_address(const ip::address& a, __be32 (&out)[4]) {
    // `out` is a reference to the array, so sizeof covers all 16 bytes. An IPv4 address fills only
    // the first 4 and the rest must be zero.
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        auto bytes = a.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        auto bytes = a.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}
}  // namespace

// Asks the kernel for the user id that owns the TCP socket with these two endpoints; `local` is
// that socket's own side. Whatever goes wrong on the way gives nullopt, which therefore means
// "unknown" and not "no such socket".
std::optional<uint32_t> tcp_socket_owner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    ip::address from = unmapped(local.address()), to = unmapped(remote.address());
    // One request carries a single address family, so a mixed pair cannot be asked about.
    if (from.is_v4() != to.is_v4()) return std::nullopt;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up this one socket and sends one answer instead of a
    // list.
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = from.is_v4() ? AF_INET : AF_INET6;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    // All bits set: the request does not narrow the TCP state.
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = htons(local.port());
    ask.req.id.idiag_dport = htons(remote.port());
    put_diag_address(from, ask.req.id.idiag_src);
    put_diag_address(to, ask.req.id.idiag_dst);
    // No cookie means the socket is found by its addresses and ports alone.
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<uint32_t> owner;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char answer[1024];
        ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(answer);
        // A socket that is not found is answered with an error message of another type, which
        // fails here. The length is checked before the body is read as an inet_diag_msg.
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        }
    }
    ::close(fd);
    return owner;
}

// Both flags are set as the socket is made, so no other thread can fork and exec in between and
// leak it to a program.
int open_stream_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP); }

// An accepted socket does not inherit these flags from the listening one, so they are asked for
// again. On entry `len` is the room at `peer`, afterwards the size of the address; a failure gives
// -1 with errno set.
int accept_connection(int listen_fd, void* peer, unsigned* len) {
    socklen_t n = *len;
    int fd = ::accept4(listen_fd, static_cast<sockaddr*>(peer), &n, SOCK_NONBLOCK | SOCK_CLOEXEC);
    *len = n;
    return fd;
}

void close_socket(int fd) { ::close(fd); }

Result<void> bind_socket_to_device(int fd, const net::NetInterface& iface) {
    int index = static_cast<int>(iface.index);
    int rc = setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index);
    if (rc != 0 && errno == ENOPROTOOPT)  // kernels before 5.7 know the device only by name
        rc = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.name.c_str(), static_cast<socklen_t>(iface.name.size()));
    if (rc == 0) return {};
    // Saved before strerror and the logging can change errno.
    int err = errno;
    std::string text = std::strerror(err);
    KLOG_ERROR(kLog, "bind socket to interface failed: {}, errno: {}", text, err);
    return Error(text);
}

Result<std::string> bound_device(int fd) {
    char name[IFNAMSIZ + 1] = {};
    socklen_t len = sizeof name;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return Error::from_os(errno);
    // The length includes the closing zero ("eth0" comes back as 5), which strnlen drops. An
    // unbound socket gives an empty string.
    return std::string(name, strnlen(name, len));
}

// Changes are queued from the bind on, so one that happens between open and wait is not missed.
Result<AddressChangeWatch> AddressChangeWatch::open() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return Error::from_os(errno);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Everything the default-interface choice reads: link state, addresses and default routes.
    // A link that goes down keeps its addresses here, so address events alone would miss it.
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        ::close(fd);
        return Error::from_os(err);
    }
    return AddressChangeWatch(fd);
}

AddressChangeWatch::~AddressChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
}

// Blocks until something changed but does not say what: the message is dropped unread, so a caller
// has to look at the interfaces again. One too long for the buffer does no harm for the same
// reason.
Result<void> AddressChangeWatch::wait() {
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n >= 0) return {};
        // An overrun lost notifications: that is a change all the same.
        if (errno == ENOBUFS) return {};
        if (errno != EINTR) return Error::from_os(errno);
    }
}

// Raises the soft limit towards the hard one and gives the limit now in force.
Result<uint64_t> raise_open_file_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::from_os(errno);
    rlim_t target = lim.rlim_max;
    if (target == RLIM_INFINITY) {
        // The kernel refuses an unlimited descriptor count; its own ceiling is nr_open.
        uint64_t nr_open = 0;
        std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
        target = nr_open ? nr_open : lim.rlim_cur;
    }
    // Only ever raises: a soft limit of 1024 under a hard one of 4096 becomes 4096, and one
    // already at the target is left alone.
    if (target > lim.rlim_cur) {
        lim.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::from_os(errno);
    }
    return static_cast<uint64_t>(lim.rlim_cur);
}

// Data sent with this flag may wait in the kernel for more to fill a segment, so the last piece
// needs a send without it or a push_held_back.
int send_more_flag() { return MSG_MORE; }

// Clearing TCP_CORK sends whatever MSG_MORE left pending.
void push_held_back(int fd) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

// The bytes stay in the socket and the next read sees them again. MSG_DONTWAIT keeps this one call
// from blocking whatever mode the socket is in. For a non-empty buffer, 0 means the peer has
// finished sending.
StreamRead peek_stream(int fd, void* buf, size_t len) {
    ssize_t n = ::recv(fd, buf, len, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return {-1, errno};
    return {static_cast<long>(n), 0};
}

// Like peek_stream, but the bytes are taken out of the socket.
StreamRead read_stream_now(int fd, void* buf, size_t len) {
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n < 0) return {-1, errno};
    return {static_cast<long>(n), 0};
}

// An interrupted call counts as well: it read nothing, and the stream is still good.
bool nothing_waiting(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Gives 0 when connected at once, EINPROGRESS when the attempt goes on, and otherwise the error.
// After EINPROGRESS, connect_result has the outcome once the socket is writable.
int start_connect(int fd, const void* addr, unsigned len) {
    if (::connect(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(len)) == 0) return 0;
    // A non-blocking socket may also say EAGAIN (a Unix socket's full backlog; never for TCP).
    return errno == EAGAIN ? EINPROGRESS : errno;
}

// Reading SO_ERROR also clears it, so the outcome can be fetched only once. Asked too early it
// gives 0 as well, which then does not mean connected.
int connect_result(int fd) {
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return errno;
    return pending;
}

}  // namespace korvane::platform
