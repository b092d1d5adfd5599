#pragma once
// Chains to an upstream SOCKS5 server: CONNECT for streams, UDP ASSOCIATE for datagrams.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::proxy {

class Socks5Outbound final : public Outbound, public std::enable_shared_from_this<Socks5Outbound> {
public:
    struct Credentials {
        std::string username;
        std::string password;
    };

    Socks5Outbound(OutboundSettings settings, TargetAddr server, std::optional<Credentials> credentials);
    // "socks5 outbound '{}' requires address" / "… requires port", the address parser's error, or
    // "socks5 outbound '{}' username or password longer than 255 bytes".
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    std::string_view protocol() const override { return "socks5"; }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    // The negotiation under connect_timeout: "Timeout after {}s", else "Handshake execution failed".
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;

    const std::optional<Credentials>& credentials() const { return credentials_; }
    const TargetAddr& server() const { return server_; }

private:
    TargetAddr server_;
    std::optional<Credentials> credentials_;
};

// The CONNECT negotiation on a stream already connected to the server; gives the stream back
// positioned right behind the server's reply.
boost::asio::awaitable<Result<ProxyStream>> socks5_client_connect(ProxyStream stream, const TargetAddr& target,
                                                                  const Socks5Outbound& outbound);

// The UDP ASSOCIATE negotiation on the control connection; gives the relay address.
boost::asio::awaitable<Result<SocketAddr>> socks5_client_udp_associate(AsyncStream& control,
                                                                       const Socks5Outbound& outbound);

}  // namespace korvane::proxy
