#pragma once
// The abstract way out of the system. Every kind implements it; objects are built once at
// start-up, shared by every task, and every operation may run concurrently.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/net_interface.hpp"
#include "proxy/path_stats.hpp"
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/udp_session.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

class SelectorOutbound;

inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};

// What every kind reads alike from its entry, held once by the base.
struct OutboundSettings {
    std::string tag;
    // The DNS-server tag names are resolved through; none means "default_server".
    std::optional<std::string> dns;
    // The interface outgoing sockets use when it exists.
    std::optional<std::string> bind_interface;
    std::chrono::steady_clock::duration connect_timeout = kDefaultConnectTimeout;
};

// The settings and the dialing helpers are the base's; the virtual operations are the ones kinds
// differ in, and the three questions only a group or a pool answers (the others keep the defaults).
class Outbound {
public:
    virtual ~Outbound() = default;

    const std::string& tag() const { return settings_.tag; }
    const std::optional<std::string>& bind_interface() const { return settings_.bind_interface; }
    // "direct", "socks5", "trojan", …; a pool answers its inner outbound's name.
    virtual std::string_view protocol() const = 0;
    // The settings' dns and connect_timeout; a group answers its selected member's.
    virtual std::optional<std::string> dns() const { return settings_.dns; }
    // The group behind this outbound; only a selector or url-test group is one.
    virtual std::shared_ptr<SelectorOutbound> as_selector() { return nullptr; }
    virtual std::chrono::steady_clock::duration connect_timeout() const { return settings_.connect_timeout; }

    virtual boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) = 0;
    // A stream to the proxy server before any target is named.
    virtual boost::asio::awaitable<Result<ProxyStream>> open_stream() = 0;
    // Names the target on `stream` and gives it back ready for payload.
    virtual boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) = 0;
    // open_stream, then handshake.
    virtual boost::asio::awaitable<Result<ProxyStream>> connect(const TargetAddr& target);
    // A fresh stream that bypasses any stream pool; "not implemented" unless a kind has one.
    virtual boost::asio::awaitable<Result<ProxyStream>> connect_origin(const TargetAddr& target);
    // Whether streams come pre-opened; only the pool answers yes.
    virtual bool is_pool() const { return false; }
    // A yes/no question about the outbound: no answer, unless a kind chooses to give one (the pool
    // asks its inner outbound).
    virtual boost::asio::awaitable<Result<std::optional<bool>>> query_flag(std::string_view key,
                                                                           std::string_view value);
    // What to tell the user when the proxy server ends a connection before any byte of its
    // answer: for a protocol whose server stays silent on a wrong secret, which secret to check
    // ("outbound 'x': the server closed the connection before answering: check the password
    // and the server's settings"); none for the others. A group answers its selected member's.
    virtual std::optional<std::string> unanswered_hint() const { return std::nullopt; }
    // Nothing unless the kind runs over a QUIC path.
    virtual boost::asio::awaitable<std::optional<PathStats>> uplink_path_stats();
    virtual boost::asio::awaitable<std::optional<PathStats>> downlink_path_stats();

protected:
    explicit Outbound(OutboundSettings settings) : settings_(std::move(settings)) {}

    // The unanswered_hint of a kind whose `secret` ("the password") is what to check first.
    std::string unanswered_text(std::string_view secret) const;

    // A target to a socket address through this outbound's DNS server.
    boost::asio::awaitable<Result<SocketAddr>> resolve(const TargetAddr& target) const;
    // A TCP connection on the bind interface (else the default interface), under connect_timeout.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial_tcp(const SocketAddr& dst) const;
    // A UDP socket for `peer` on the same interface choice.
    boost::asio::awaitable<Result<boost::asio::ip::udp::socket>> bind_udp(const SocketAddr& peer) const;
    // The interface outgoing sockets to `dst` use: bind_interface when it names one that exists,
    // none for a loopback destination, else the current default interface.
    net::NetInterfacePtr choose_interface(const boost::asio::ip::address& dst) const;

private:
    OutboundSettings settings_;
};

using OutboundPtr = std::shared_ptr<Outbound>;

// Domain resolution belongs to the DNS servers. Until they install their resolver, a domain
// target finds no server: "can not find dns: {}".
using DomainResolver = boost::asio::awaitable<Result<SocketAddr>> (*)(const TargetAddr& target,
                                                                     const std::optional<std::string>& dns_tag);
void install_domain_resolver(DomainResolver resolver);

// A socket target as it is; a domain through the DNS server named `dns_tag` (else "default_server").
boost::asio::awaitable<Result<SocketAddr>> resolve_target(const TargetAddr& target,
                                                          const std::optional<std::string>& dns_tag);

}  // namespace korvane::proxy
