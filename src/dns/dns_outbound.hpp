#pragma once
// The outbound that connects nowhere: every datagram of a UDP flow routed to it is a DNS query,
// answered by the DNS server its `dns` setting names.

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::proxy {

class DnsOutbound final : public Outbound {
public:
    // "dns outbound '{}' requires dns". The server is looked up per query: outbounds are built
    // before the DNS servers.
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    std::string_view protocol() const override { return "dns"; }
    // A new session of its own; the target is not used.
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    // "DNS Outbound does not support TCP yet"
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;

private:
    // It sends nothing itself, so it binds to no interface.
    explicit DnsOutbound(OutboundSettings settings) : Outbound(std::move(settings)) {}
};

}  // namespace korvane::proxy
