#pragma once
// What a plain and a DNS-over-HTTPS entry share: the answer cache, the outbound and the
// TTL and IPv6 settings, read once from the entry.

#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "dns/dns_server.hpp"

namespace korvane::dns {

struct UpstreamSettings {
    std::string tag;
    std::shared_ptr<AnswerCache> cache;  // table named by the tag
    proxy::OutboundPtr outbound;
    std::optional<uint64_t> min_ttl;
    std::optional<uint64_t> max_ttl;
    bool reject_ipv6 = false;

    // "dns '{}' failed to init cache: {}", "dns '{}' requires outbound", "dns.servers.{}.outbound: can not find outbound: {}".
    static Result<UpstreamSettings> read(std::string tag, const config::DnsServerConfig& cfg);
};

}  // namespace korvane::dns
