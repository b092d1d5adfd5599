#pragma once
// Every operating-system socket of the proxy that is not a QUIC endpoint or a TUN flow is made
// here: inbound listeners, outgoing TCP connections and UDP sockets bound to an interface.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/net_interface.hpp"
#include "utils/error.hpp"

namespace korvane::net {

// 127.0.0.0/8 or exactly ::1 (an IPv4-mapped loopback address does not count).
bool is_loopback_destination(const boost::asio::ip::address& a);

// A listener with address reuse and a backlog of 1024; one on an IPv6 address also accepts IPv4.
Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(const boost::asio::any_io_executor& ex,
                                                         const boost::asio::ip::tcp::endpoint& local);
// The same on the process runtime.
Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(const boost::asio::ip::tcp::endpoint& local);

// `fd`, a TCP socket of `protocol` made non-blocking by the system call that made it
// (platform::open_stream_socket, platform::accept_connection), as a socket on `ex`'s loop, told
// that mode once so that it never sets it again. It is closed on failure.
Result<boost::asio::ip::tcp::socket> adopt_stream_socket(const boost::asio::any_io_executor& ex,
                                                         const boost::asio::ip::tcp& protocol, int fd);

// A TCP connection bound to `iface` unless the destination is loopback. No time limit here.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp_socket(
    boost::asio::ip::tcp::endpoint dst, NetInterfacePtr iface);

// A UDP socket for traffic to `peer`. Its family comes from `local`, else `peer`, else the
// interface (IPv6 when it has an IPv6 address), else IPv4. A loopback peer leaves it unbound.
boost::asio::awaitable<Result<boost::asio::ip::udp::socket>> bind_udp_socket(
    std::optional<boost::asio::ip::udp::endpoint> local, std::optional<boost::asio::ip::udp::endpoint> peer,
    NetInterfacePtr iface);

Result<void> bind_socket_to_interface(int fd, const NetInterface& iface);

// What a UDP socket that many datagrams may reach at once (a QUIC endpoint, a SOCKS5
// association's relay socket, an outbound's socket) asks the kernel to keep each way: a burst
// waits there while the loop is busy, where the default of about 208 KiB holds some 250 small
// datagrams. Only what is queued takes memory. The system may grant less.
inline constexpr int kBusyUdpSocketBuffer = 4 << 20;
void enlarge_udp_buffers(boost::asio::ip::udp::socket& s);

}  // namespace korvane::net
