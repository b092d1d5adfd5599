#pragma once
// The Trojan server: TLS on every accepted connection, the request header checked against the
// password hash, then one relayed stream or one UDP association per connection.

#include <chrono>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/tls_options.hpp"
#include "proxy/udp_session.hpp"

namespace korvane::proxy {

class TrojanInbound final : public Inbound {
public:
    TrojanInbound(std::string tag, std::string password_hash, InboundTlsOptions tls,
                  std::chrono::seconds handshake_timeout, SocketAddr listen_addr);
    // "requires password", the TLS settings' error, "requires address", "requires port",
    // "Invalid address" (an IP literal and a port only).
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);

    std::string_view protocol() const override { return "trojan"; }
    const std::string& tag() const override { return tag_; }
    // Bounds the TLS handshake and, afresh, the request; the UDP sessions' idle timeout too.
    std::chrono::seconds handshake_timeout() const { return handshake_timeout_; }
    // Binds, builds the TLS context once, then accepts for ever: accept errors are logged and
    // never end it.
    boost::asio::awaitable<Result<void>> run() override;

private:
    std::string tag_;
    std::string password_hash_;
    InboundTlsOptions tls_;
    std::chrono::seconds handshake_timeout_;
    SocketAddr listen_addr_;
};

// The UDP association of one client connection: records in from the client name where each
// datagram goes; replies go back as records naming the peer that sent them.
std::shared_ptr<UdpSession> make_trojan_inbound_udp_session(ProxyStream stream, TargetAddr client);

}  // namespace korvane::proxy
