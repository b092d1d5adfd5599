#pragma once
// The VMess outbound: every request is a fresh TCP connection to the server carrying one request
// header and then the chunked body. The object holds settings only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/protocols/vmess/user_codec.hpp"

namespace korvane::proxy {

namespace vmess {
class VmessStream;
}

class VmessOutbound final : public Outbound {
public:
    struct Settings {
        std::string uuid;      // as written; a bad one fails every request
        std::string security;  // as written; parsed by every request
        TargetAddr server;
        uint16_t alter_id = 0;
    };

    // Derives the user's ids here, once: with many alternative ids that is work no request
    // should repeat on its event loop.
    VmessOutbound(OutboundSettings common, Settings s);
    // "vmess outbound '{}' requires address" / "… requires port" / "… requires password (uuid)",
    // or the address parser's error. A bad uuid or security name fails every request instead.
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    std::string_view protocol() const override { return "vmess"; }
    std::optional<std::string> unanswered_hint() const override { return unanswered_text("the uuid"); }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    // The request header under connect_timeout: "vmess builder: {}", "vmess connect: {}" or
    // "vmess connect timeout after {}s".
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;

    const Settings& settings() const { return s_; }
    // What every request is built from: the ids, or the uuid's error.
    const Result<vmess::VmessIds>& ids() const { return ids_; }

private:
    boost::asio::awaitable<Result<std::unique_ptr<vmess::VmessStream>>> request(ProxyStream stream, const TargetAddr& target, bool is_udp);

    Settings s_;
    Result<vmess::VmessIds> ids_;
};

}  // namespace korvane::proxy
