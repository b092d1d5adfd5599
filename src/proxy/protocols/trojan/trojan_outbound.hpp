#pragma once
// Carries connections and UDP associations to a Trojan server, one server connection each: TLS
// (unless the entry's `tls` record switches it off), the request header sent in front of the
// first payload.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/tls_options.hpp"
#include "proxy/tls_stream.hpp"

namespace korvane::proxy {

class TrojanOutbound final : public Outbound {
public:
    struct Settings {
        TargetAddr server;
        std::string password_hash;
        OutboundTlsOptions tls;
    };

    // With TLS on, `tls_config` and `server_name` are what every connection uses.
    TrojanOutbound(OutboundSettings common, Settings settings, TlsClientConfigPtr tls_config,
                   std::optional<TlsServerName> server_name);

    // "trojan outbound '{}' requires address" / "… requires port" / "… requires password", the
    // address parser's and the TLS settings' errors, the client context's. With `pool_size`
    // above 0 the pool around the outbound.
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    std::string_view protocol() const override { return "trojan"; }
    std::optional<std::string> unanswered_hint() const override { return unanswered_text("the password"); }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    // TCP to the server, then the TLS handshake under its own connect timeout: "Trojan TLS
    // handshake timeout after {}", "TLS handshake failed".
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    // The header waits for the first write; no I/O here.
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;

    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
    TlsClientConfigPtr tls_config_;
    std::optional<TlsServerName> server_name_;
};

// A stream that sends `header` in front of the first bytes written to it, in one gather write.
// An empty first write sends the header alone; a read, flush or shutdown before any write sends
// nothing.
ProxyStream make_trojan_header_stream(ProxyStream inner, std::vector<uint8_t> header);

}  // namespace korvane::proxy
