#pragma once
// The operating system's side of networking: interface enumeration, binding a socket to an
// interface, address-change notification and the open-file limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/net_interface.hpp"
#include "utils/error.hpp"

namespace korvane::platform {

// Every adapter, in the system's order, with its gateways. Empty when the system call fails.
std::vector<net::NetInterfacePtr> list_interfaces();

// Child processes (the core started by the manager, system commands) must not inherit sockets.
void make_uninheritable(int fd);

// A TCP socket of `family`, and the next connection waiting on a listening socket (its peer's
// address in `peer`, `len` its size in and out), both non-blocking and not inherited, each in
// one system call; -1 with errno on failure.
int open_stream_socket(int family);
int accept_connection(int listen_fd, void* peer, unsigned* len);
void close_socket(int fd);

// The user id of the account that owns the machine's TCP socket bound to `local` and connected
// to `remote` (the other end of a loopback connection, seen from our side swapped); none when no
// such socket is found or the system will not say.
std::optional<uint32_t> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& remote);

// Makes the socket send through `iface` only. The error text is the system's message.
Result<void> bind_socket_to_device(int fd, const net::NetInterface& iface);
// The interface a socket is bound to (empty text when none).
Result<std::string> bound_device(int fd);

// The send flag that lets the kernel keep a part segment back for the bytes that follow (0 where
// the system has none), and the push that sends what it kept, leaving the socket's Nagle setting.
int send_more_flag();
void push_held_back(int fd);

// One read of a stream socket.
struct StreamRead {
    long n = 0;     // bytes read, 0 at the end, -1 on failure
    int error = 0;  // errno, on failure
};
// Copies what has arrived without taking it, never waiting.
StreamRead peek_stream(int fd, void* buf, size_t len);
// One read that never waits, whatever the socket's blocking mode.
StreamRead read_stream_now(int fd, void* buf, size_t len);
// Whether the error of a StreamRead is only that nothing has arrived (or a signal cut it short).
bool nothing_waiting(int error);

// Starts connecting a non-blocking socket to the address `addr` (`len` its size): 0 when done at
// once, EINPROGRESS while the system goes on (wait for the socket to be writable, then ask
// connect_result), else the errno.
int start_connect(int fd, const void* addr, unsigned len);
// How a connection that start_connect left going ended: 0 when it stands, else its errno.
int connect_result(int fd);

// Blocks until an interface's state, addresses or routes change.
class AddressChangeWatch {
public:
    static Result<AddressChangeWatch> open();
    AddressChangeWatch(AddressChangeWatch&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    AddressChangeWatch& operator=(AddressChangeWatch&&) = delete;
    ~AddressChangeWatch();
    // Returns after one change, or with the system's error.
    Result<void> wait();

private:
    explicit AddressChangeWatch(int fd) : fd_(fd) {}
    int fd_;
};

// Raises the soft open-file limit to the hard one; gives the limit now in force.
Result<uint64_t> raise_open_file_limit();

// Parsers of the kernel's route tables, kept apart for tests: default-route gateways per interface name.
struct RouteGateway {
    std::string iface;
    boost::asio::ip::address gateway;
};
std::vector<RouteGateway> parse_ipv4_routes(std::string_view proc_net_route);
std::vector<RouteGateway> parse_ipv6_routes(std::string_view proc_net_ipv6_route);
// "nameserver" lines of a resolver configuration.
std::vector<boost::asio::ip::address> parse_resolv_conf(std::string_view text);

}  // namespace korvane::platform
