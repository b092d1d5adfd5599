#pragma once
// The SOCKS5 server side: the handshake shared by the "socks5" and "mix" inbounds, and the UDP
// association's inbound session.

#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/login_throttle.hpp"
#include "proxy/inbound/handler_words.hpp"
#include "proxy/inbound/settings_inbound.hpp"
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/udp_session.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

class Router;
using RouterPtr = std::shared_ptr<Router>;

using SharedUdpSocket = std::shared_ptr<boost::asio::ip::udp::socket>;

struct Socks5Connect {
    ProxyStream stream;  // right behind the request; the success reply is written
    TargetAddr target;
};
struct Socks5UdpAssociate {
    ProxyStream stream;  // the control connection
    SharedUdpSocket udp_socket;
    SocketAddr client_addr;
    // The source the request named: an address and a port that are not zero. Without one the
    // association belongs to the source of its first datagram.
    std::optional<SocketAddr> named_source;
};
using Socks5Request = std::variant<Socks5Connect, Socks5UdpAssociate>;

// Greeting, optional username/password, one request. No time limit of its own. A stream that ends
// inside a field is "early eof".
// Credentials are checked at the connection's turn of `gate`.
boost::asio::awaitable<Result<Socks5Request>> socks5_server_handshake(ProxyStream stream, SharedUsers users,
                                                                      SocketAddr client_addr,
                                                                      std::optional<SocketAddr> local_addr,
                                                                      net::LoginGate gate = {});

// The association's datagrams as UdpPackets. It belongs to one source (address and port): the
// one the request named, else the first datagram's that is well-formed (FRAG 0, not oversized)
// and comes from the client's IP address. Other accounts of that address (every local one, on
// loopback) send from ports of their own: their datagrams are dropped and counted, so they can
// neither use the association nor take its replies. Replies go to that source alone.
class Socks5UdpSession final : public UdpSession {
public:
    Socks5UdpSession(SocketAddr client_addr, std::optional<SocketAddr> named_source, SharedUdpSocket socket);

    // "No client UDP address known yet" before the first accepted datagram.
    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                   const TargetAddr& dst) override;
    // One receiver at a time.
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;

    // Datagrams from the client's IP address but another source than the association's.
    size_t foreign_datagrams() const;

private:
    std::optional<SocketAddr> reply_addr() const;

    boost::asio::ip::address client_ip_;
    SharedUdpSocket socket_;
    mutable std::mutex mutex_;
    // The association's source, once known; replies go there.
    std::optional<SocketAddr> reply_addr_;
    size_t foreign_datagrams_ = 0;
    std::vector<uint8_t> recv_buf_;
};

class Socks5Inbound final : public SettingsInbound {
public:
    using SettingsInbound::SettingsInbound;
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);
    std::string_view protocol() const override { return "socks5"; }
    boost::asio::awaitable<Result<void>> run() override;
};

// One SOCKS5 connection's handshake within `handshake_limit`, answering with the rest of its life
// (the hand-over of a CONNECT, or the UDP association) for `in_phases`. Every failure ends in one
// line of `words`.
boost::asio::awaitable<boost::asio::awaitable<void>> socks5_connection_phase(
    ProxyStream stream, std::string tag, SharedUsers users, std::chrono::steady_clock::time_point accepted,
    std::chrono::seconds handshake_limit, std::chrono::seconds idle_timeout, SocketAddr client_addr,
    std::optional<SocketAddr> local_addr, RouterPtr router, HandlerWords words);

// Serves one association through the router's UDP path until its control connection ends or
// receiving from the socket fails.
boost::asio::awaitable<void> socks5_udp_relay(ProxyStream control, std::string inbound_tag,
                                              std::chrono::steady_clock::duration idle_timeout,
                                              SocketAddr client_addr, std::optional<SocketAddr> named_source,
                                              RouterPtr router, SharedUdpSocket socket);

}  // namespace korvane::proxy
