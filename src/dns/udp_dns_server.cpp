/*
 * Carries a DNS query to its upstream in one UDP datagram and returns the first datagram that
 * answers it. create validates the configuration and parses the upstream once; exchange then
 * resolves that upstream, opens a session through the given outbound, sends, and leaves the
 * filtering of incoming datagrams to wait_reply. Each exchange uses its own session, so concurrent
 * queries do not see each other's replies through it.
 */
#include "dns/udp_dns_server.hpp"

#include <fmt/format.h>

#include "dns/registry.hpp"
#include "proxy/timeout.hpp"
#include "utils/ip_unmapped.hpp"
#include "utils/log.hpp"

namespace korvane::dns {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::dns";

bool from_upstream(const proxy::TargetAddr& src, const proxy::SocketAddr& upstream) {
    const auto* s = src.as_socket();
    return s && s->port == upstream.port && unmapped(s->ip) == unmapped(upstream.ip);
}

// The first datagram that answers `query`: from the upstream, and a reply to it.
awaitable<Result<Bytes>> wait_reply(std::shared_ptr<proxy::UdpSession> session, const Bytes& query,
                                    proxy::SocketAddr upstream) {
    // A datagram that does not fit must not end the wait, as the right one may still follow. The
    // loop has no limit of its own: a receive error or the timeout in exchange ends it.
    for (;;) {
        auto packet = co_await session->recv_from();
        if (!packet.ok()) co_return std::move(packet).error();
        const auto& payload = *packet->payload;
        if (!from_upstream(packet->src, upstream)) {
            KLOG_DEBUG(kLog, "dropped a datagram from {} that does not answer the query to {}", packet->src, upstream);
            continue;
        }
        auto answers = check_answer(query, payload);
        if (answers.ok()) co_return Bytes(payload.begin(), payload.end());
        KLOG_DEBUG(kLog, "dropped a datagram from {} that does not answer the query: {}", packet->src,
                   answers.error().one_line());
    }
}

}  // namespace

Result<DnsServerPtr> UdpDnsServer::create(std::string tag, const config::DnsServerConfig& cfg) {
    if (!cfg.address) return Error(fmt::format("dns '{}' requires address", tag));
    // Without a configured port the standard DNS port 53 is used.
    KV_TRY_ASSIGN(auto upstream, proxy::TargetAddr::parse(proxy::join_host_port(*cfg.address, cfg.port.value_or(53))));
    KV_TRY_ASSIGN(auto settings, UpstreamSettings::read(std::move(tag), cfg));
    return DnsServerPtr(new UdpDnsServer(std::move(settings), std::move(upstream)));
}

awaitable<Result<Bytes>> UdpDnsServer::exchange(Bytes query, proxy::OutboundPtr outbound) {
    // No tag means the default server, so an upstream given by name must not belong to that server
    // itself; find_self_resolving rejects such a configuration at start-up.
    KV_CO_TRY_ASSIGN(proxy::SocketAddr upstream, co_await dns::resolve_target(upstream_, std::nullopt));
    KV_CO_TRY_ASSIGN(auto session, co_await outbound->connect_udp(proxy::TargetAddr(upstream)));
    KV_CO_TRY(co_await session->send_to(proxy::make_payload(query),
                                        proxy::TargetAddr::socket(ip::address_v4::any(), 0), upstream));
    // The timeout covers only the wait for the reply, not resolving, connecting or sending.
    auto reply = co_await proxy::with_timeout(wait_reply(session, query, upstream), outbound->connect_timeout());
    // Two layers: an empty `reply` means time ran out, while a failed result inside it is the
    // session's receive error.
    if (!reply) co_return Error(ErrorKind::timeout, "DNS query timed out");
    if (!reply->ok()) co_return std::move(*reply).error();
    // Session kinds that hold a socket or a stream until closed let go of it now.
    session->close_signal().cancel();
    co_return std::move(*reply).value();
}

}  // namespace korvane::dns
