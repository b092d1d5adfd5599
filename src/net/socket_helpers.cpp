/*
 * Makes the TCP listeners, outgoing TCP connections and UDP sockets, each returned ready for use
 * on an Asio executor or as an error. The steps run in a fixed order: open, the options and device
 * binding that must precede the address, then bind or connect. An Asio socket object owns the
 * descriptor from early on, so an early return closes it. Outgoing TCP and UDP sockets share the
 * loopback test, which decides whether the interface binding is skipped.
 */
#include "net/socket_helpers.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace korvane::net {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using boost::system::error_code;

namespace {

constexpr std::string_view kLog = "korvane::utils::socket::socket_helpers";

template <class Socket>
std::string socket_debug(const Socket& s) {
    // Separate codes, since either end may be missing on its own: a bound UDP socket without a
    // peer prints its local address and "none" for the peer.
    error_code e1, e2;
    auto local = s.local_endpoint(e1);
    auto peer = s.remote_endpoint(e2);
    return fmt::format("socket {{ fd: {}, local: {}, peer: {} }}", const_cast<Socket&>(s).native_handle(),
                       e1 ? "none" : fmt::format("{}:{}", local.address().to_string(), local.port()),
                       e2 ? "none" : fmt::format("{}:{}", peer.address().to_string(), peer.port()));
}

Result<void> bind_udp_to_interface(ip::udp::socket& s, const std::optional<ip::udp::endpoint>& local,
                                   const NetInterfacePtr& iface, ip::udp family) {
    error_code ec;
    // The wildcard must be of the socket's own family, or bind would refuse it; port 0 lets the
    // kernel pick a free port.
    ip::udp::endpoint any(family == ip::udp::v6() ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any()), 0);
    if (iface) {
        // The device comes first, so a failure here leaves the socket without an address. With an
        // interface and no `local`, the wildcard address is used and the device alone restricts
        // the traffic.
        KV_TRY(bind_socket_to_interface(s.native_handle(), *iface));
        s.bind(local.value_or(any), ec);
        if (ec) return Error::from_code(ec);
        KLOG_TRACE(kLog, "udp socket bound: {} iface={}", socket_debug(s), debug_interface(*iface));
        return {};
    }
    if (!local) {
        KLOG_TRACE(kLog, "udp socket not bound to any specific address: {}", socket_debug(s));
        // Binding to the wildcard gives the socket its port now rather than at the first send, so
        // it can already receive.
        s.bind(any, ec);
        if (ec) return Error::from_code(ec);
        return {};
    }
    s.bind(*local, ec);
    if (ec) return Error::from_code(ec);
    KLOG_TRACE(kLog, "udp socket bound: {} src={}", socket_debug(s),
               fmt::format("{}:{}", local->address().to_string(), local->port()));
    return {};
}

}  // namespace

bool is_loopback_destination(const ip::address& a) {
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    return a.to_v6() == ip::address_v6::loopback();
}

Result<void> bind_socket_to_interface(int fd, const NetInterface& iface) {
    KV_TRY(platform::bind_socket_to_device(fd, iface));
    KLOG_DEBUG(kLog, "socket bound to interface: {}", describe_interface(iface));
    return {};
}

Result<ip::tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& ex, const ip::tcp::endpoint& local) {
    ip::tcp::acceptor acc(ex);
    error_code ec;
    // Each failing step closes the socket as the acceptor goes out of scope.
    acc.open(local.protocol(), ec);
    if (ec) return Error::from_code(ec);
    platform::make_uninheritable(acc.native_handle());
    // Must precede bind, as the kernel refuses to change it on a bound socket. For IPv4 the call
    // is skipped and `ec` still holds the success of open.
    if (local.address().is_v6()) acc.set_option(ip::v6_only(false), ec);
    if (ec) return Error::from_code(ec);
    // Also before bind, which is where it counts: a restarted listener can take its port again
    // while old connections linger in TIME_WAIT.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return Error::from_code(ec);
    acc.non_blocking(true, ec);
    if (ec) return Error::from_code(ec);
    acc.bind(local, ec);
    if (ec) return Error::from_code(ec);
    acc.listen(1024, ec);
    if (ec) return Error::from_code(ec);
    return acc;
}

Result<ip::tcp::acceptor> bind_tcp_listener(const ip::tcp::endpoint& local) {
    return bind_tcp_listener(Runtime::current().io().get_executor(), local);
}

Result<ip::tcp::socket> adopt_stream_socket(const asio::any_io_executor& ex, const ip::tcp& protocol, int fd) {
    ip::tcp::socket s(ex);
    error_code ec;
    s.assign(protocol, fd, ec);
    if (ec) {
        // A failed assign leaves the descriptor with no owner, so it is closed by hand; after a
        // successful one `s` closes it.
        platform::close_socket(fd);
        return Error::from_code(ec);
    }
    // Asio learns the mode only from its own call: one, so that nothing sets it again.
    error_code ignored;
    s.non_blocking(true, ignored);
    return s;
}

asio::awaitable<Result<ip::tcp::socket>> connect_tcp_socket(ip::tcp::endpoint dst, NetInterfacePtr iface) {
    int fd = platform::open_stream_socket(dst.protocol().family());
    // `errno` is read at once, before another call can overwrite it.
    if (fd < 0) co_return Error::from_os(errno);
    KV_CO_TRY_ASSIGN(ip::tcp::socket s, adopt_stream_socket(co_await asio::this_coro::executor, dst.protocol(), fd));
    error_code ec;
    // A socket tied to another device could not reach a loopback address, so those destinations
    // skip the binding.
    if (iface && !is_loopback_destination(dst.address())) {
        KV_CO_TRY(bind_socket_to_interface(s.native_handle(), *iface));
    } else {
        KLOG_DEBUG(kLog, "tcp socket not bound to any interface");
    }
    s.set_option(asio::socket_base::keep_alive(true), ec);
    // Runs only if the first option succeeded, so the one check below reports whichever failed.
    if (!ec) s.set_option(ip::tcp::no_delay(true), ec);
    if (ec) co_return Error::from_code(ec);
    // By hand rather than async_connect, which asks once more (a poll) whether the socket is
    // writable after the wait has said so.
    int started = platform::start_connect(s.native_handle(), dst.data(), static_cast<unsigned>(dst.size()));
    // Zero means connected already, and EINPROGRESS that the handshake is under way; another value
    // is the error itself.
    if (started != 0) {
        if (started != EINPROGRESS) co_return Error::from_os(started);
        auto [wec] = co_await s.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return Error::from_code(wec);
        // Writable means only that the attempt has ended: a refused connection wakes the wait too,
        // and the socket's pending error tells the two apart.
        int pending = platform::connect_result(s.native_handle());
        if (pending != 0) co_return Error::from_os(pending);
    }
    co_return std::move(s);
}

asio::awaitable<Result<ip::udp::socket>> bind_udp_socket(std::optional<ip::udp::endpoint> local,
                                                         std::optional<ip::udp::endpoint> peer, NetInterfacePtr iface) {
    ip::udp family = ip::udp::v4();
    // The first match wins: an IPv4 `local` with an IPv6 `peer` gives an IPv4 socket.
    if (local)
        family = local->protocol();
    else if (peer)
        family = peer->protocol();
    else if (iface && !iface->ipv6.empty())
        family = ip::udp::v6();

    ip::udp::socket s(co_await asio::this_coro::executor);
    error_code ec;
    s.open(family, ec);
    if (ec) co_return Error::from_code(ec);
    platform::make_uninheritable(s.native_handle());
    // A loopback peer leaves the socket unbound: the system binds it on the first send.
    if (!peer || !is_loopback_destination(peer->address())) KV_CO_TRY(bind_udp_to_interface(s, local, iface, family));
    s.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) co_return Error::from_code(ec);
    // A peer's burst of replies (an echo, a game server's state) lands here all at once.
    enlarge_udp_buffers(s);
    co_return std::move(s);
}

void enlarge_udp_buffers(ip::udp::socket& s) {
    error_code ignored;  // a smaller buffer is no failure
    // The two requests are independent: the send buffer is still asked for when the receive buffer
    // was refused.
    s.set_option(asio::socket_base::receive_buffer_size(kBusyUdpSocketBuffer), ignored);
    s.set_option(asio::socket_base::send_buffer_size(kBusyUdpSocketBuffer), ignored);
}

}  // namespace korvane::net
