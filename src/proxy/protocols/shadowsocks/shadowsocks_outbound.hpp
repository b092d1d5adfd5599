#pragma once
// The Shadowsocks outbound: TCP connections as ciphered streams to the server, UDP flows as
// ciphered datagrams, in the formats of the stream, AEAD and 2022 methods.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/protocols/shadowsocks/cipher.hpp"
#include "proxy/protocols/shadowsocks/tcp_codec.hpp"

namespace korvane::proxy {

class ShadowsocksOutbound final : public Outbound {
public:
    ShadowsocksOutbound(OutboundSettings settings, std::string password, std::string cipher, TargetAddr server);
    // "shadowsocks outbound '{}' requires address" / "… port" / "… password", or the address
    // parser's error. The method is not checked here: a wrong name fails every connection.
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    std::string_view protocol() const override { return "shadowsocks"; }
    std::optional<std::string> unanswered_hint() const override { return unanswered_text("the password and the cipher (udp_mod)"); }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    // Sends nothing: the target goes out in front of the first bytes written, or alone once a
    // read has waited kLoneHeaderDelay without a write.
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;

    const std::string& cipher() const { return cipher_; }
    const TargetAddr& server() const { return server_; }
    // The server configuration, built anew for each connection and session: "ss config: {}".
    Result<ss::ServerConfig> server_config() const;

private:
    std::string password_;
    std::string cipher_;
    TargetAddr server_;
};

// How long a read on a fresh stream waits for the client's first bytes before the header goes
// out alone. A client that writes at once (most do) has its first bytes sent with the header in
// one write; one that waits for the server to speak first (SMTP, SSH, MySQL) would otherwise wait
// for ever, since the server learns the target only from the header.
inline constexpr std::chrono::milliseconds kLoneHeaderDelay{50};

// The address form the server is told: always a name (type 3) of the target's host text, so an
// IP target goes out as its text.
TargetAddr shadowsocks_wire_target(const TargetAddr& target);

// A client stream over `transport`; `clock` gives the 2022 headers their time.
ProxyStream make_shadowsocks_stream(ProxyStream transport, const ss::ServerConfig& cfg, const TargetAddr& target,
                                    ss::UnixClock clock,
                                    std::chrono::steady_clock::duration lone_header_delay = kLoneHeaderDelay);

}  // namespace korvane::proxy
