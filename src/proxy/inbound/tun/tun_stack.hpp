#pragma once
// The user-space TCP/IP stack of TUN mode: it takes whole IP packets, terminates every TCP
// connection and UDP datagram they carry whatever their destination, and emits the answers as
// IP packets. The stack itself stays behind this header.
//
// Contract: one stack per process at a time, and every call, every stream it hands out and
// every wait on it happen on the executor it was created with (a strand, or a loop of one
// thread): the stack is not thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net_interface.hpp"
#include "platform/tun_device.hpp"
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/udp_session.hpp"
#include "utils/error.hpp"

namespace korvane::tun {

struct StackSettings {
    net::Ipv4Net ipv4;
    net::Ipv6Net ipv6;
    uint16_t ipv4_mtu = 1500;
    uint16_t ipv6_mtu = 1500;
    // Consecutive TCP segments the stack emits at once leave as one super-segment (an adapter
    // with offloads takes them so).
    bool join_segments = false;
};

// A packet towards the adapter; a TCP super-segment when `offload` says so.
struct StackPacket {
    proxy::Payload data;
    platform::TunOffload offload;
};

struct AcceptedTcp {
    proxy::ProxyStream stream;
    proxy::SocketAddr src;  // the application's own address
    proxy::SocketAddr dst;  // what it connected to
};

struct StackDatagram {
    proxy::SocketAddr src;
    proxy::SocketAddr dst;
    proxy::Payload data;
};

class TunStack {
public:
    // Fails while another stack of this process is alive.
    static Result<std::shared_ptr<TunStack>> create(const boost::asio::any_io_executor& ex,
                                                    const StackSettings& settings);
    // Resets every connection still open; their streams fail from then on.
    ~TunStack();
    TunStack(const TunStack&) = delete;
    TunStack& operator=(const TunStack&) = delete;

    // The input half: one whole IP packet, copied into the stack, its checksums complete unless
    // it is a TCP super-segment (`offload` says so), which goes in cut into its segments.
    Result<void> input(std::span<const uint8_t> packet, const platform::TunOffload& offload = {});
    // The output half: the next packet the stack emits; none once the stack is closed.
    boost::asio::awaitable<std::optional<StackPacket>> next_output();

    // The next accepted TCP connection; none once the stack is closed.
    boost::asio::awaitable<std::optional<AcceptedTcp>> accept();

    // The next UDP datagram; "tx closed" once the stack is closed.
    boost::asio::awaitable<Result<StackDatagram>> recv_udp();
    // One datagram from `src` to `dst` (same family) towards the adapter.
    Result<void> send_udp(std::span<const uint8_t> payload, const proxy::SocketAddr& src,
                          const proxy::SocketAddr& dst);

    // Drives the stack's timers (retransmission, delayed acknowledgements) until cancelled.
    boost::asio::awaitable<void> run_timers();

    // Ends every wait on the stack; the connections stay until the stack is dropped.
    void close();

    struct Impl;

private:
    explicit TunStack(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using TunStackPtr = std::shared_ptr<TunStack>;

}  // namespace korvane::tun
