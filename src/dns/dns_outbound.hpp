#pragma once
// The outbound that connects nowhere: every datagram of a UDP flow routed to it is a DNS query,
// answered by the DNS server its `dns` setting names.

#include <chrono>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::proxy {

class DnsOutbound final : public Outbound {
public:
    // "dns outbound '{}' requires dns". The server is looked up per query: outbounds are built
    // before the DNS servers.
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    const std::string& tag() const override { return tag_; }
    std::string_view protocol() const override { return "dns"; }
    std::optional<std::string> dns() const override { return dns_; }
    // A new session of its own; the target is not used.
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    std::chrono::steady_clock::duration connect_timeout() const override { return connect_timeout_; }
    // "DNS Outbound does not support TCP yet"
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;

private:
    DnsOutbound(std::string tag, std::string dns, std::chrono::seconds timeout)
        : tag_(std::move(tag)), dns_(std::move(dns)), connect_timeout_(timeout) {}
    std::string tag_;
    std::string dns_;
    std::chrono::seconds connect_timeout_;
};

}  // namespace korvane::proxy
