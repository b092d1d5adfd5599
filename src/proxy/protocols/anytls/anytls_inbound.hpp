#pragma once
// The AnyTLS server: the inbound that listens, runs TLS and serves one session per connection
// (anytls_server_session.hpp), handing its streams to the router.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "proxy/tls_options.hpp"

namespace korvane::proxy {

class AnytlsInbound final : public Inbound {
public:
    // "anytls inbound requires password", the TLS options' error, "requires address",
    // "requires port", "Invalid address".
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);

    AnytlsInbound(std::string tag, InboundTlsOptions tls, std::chrono::seconds idle_timeout, SocketAddr listen_addr,
                  PasswordHash hash);
    std::string_view protocol() const override { return "anytls"; }
    const std::string& tag() const override { return tag_; }
    std::chrono::seconds handshake_timeout() const { return idle_timeout_; }
    boost::asio::awaitable<Result<void>> run() override;

private:
    std::string tag_;
    InboundTlsOptions tls_;
    std::chrono::seconds idle_timeout_;
    SocketAddr listen_addr_;
    PasswordHash hash_;
};

}  // namespace korvane::proxy
