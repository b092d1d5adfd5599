#pragma once
// The ShadowQUIC server: QUIC connections authenticated by a credential on their first stream
// (or by JLS in the handshake), each later bidirectional stream one proxy request: a TCP
// Connect, a UDP association, or the statistics extension.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "proxy/protocols/shadowquic/shadowquic_codec.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/router/router.hpp"
#include "proxy/protocols/shadowquic/shadowquic_udp.hpp"
#include "proxy/tls_options.hpp"
#include "proxy/quic_wrap/quic.hpp"

namespace korvane::proxy {

// What the connection and stream tasks of one inbound share.
struct ShadowQuicServerContext {
    std::string tag;
    std::optional<codec::ShadowQuicCredential> credential;  // none with JLS
    std::chrono::steady_clock::duration handshake_timeout;
    RouterPtr router;
};

class ShadowQuicInbound final : public Inbound {
public:
    // The TLS options' error; "ShadowQuic inbound requires TLS to be enabled" when neither `enable`
    // nor `enable_jls` is on (JLS alone is a TLS of its own); without JLS "requires username" /
    // "requires password"; "require address" / "require port".
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);

    std::string_view protocol() const override { return "shadowquic"; }
    const std::string& tag() const override { return tag_; }
    std::chrono::steady_clock::duration handshake_timeout() const { return handshake_timeout_; }
    // Serves until the endpoint stops handing out connections; an endpoint that cannot be built
    // is the error.
    boost::asio::awaitable<Result<void>> run() override;

    const std::optional<codec::ShadowQuicCredential>& credential() const { return credential_; }
    const std::string& listen() const { return listen_; }
    const quic::QuicSettings& settings() const { return settings_; }

private:
    std::string tag_;
    std::string listen_;
    InboundTlsOptions tls_;
    quic::QuicSettings settings_;
    std::chrono::seconds handshake_timeout_{30};
    std::optional<codec::ShadowQuicCredential> credential_;
};

// One accepted connection: authentication, then a task per bidirectional stream; ends by
// closing the connection with code 0x107.
boost::asio::awaitable<void> shadowquic_connection_task(std::shared_ptr<const ShadowQuicServerContext> ctx,
                                                        quic::QuicConnectionPtr conn, QuicUdpStatePtr state);

}  // namespace korvane::proxy
