/*
 * Turns one DNS server entry of the configuration into the settings its server runs with, stopping
 * at the first error: a cache that cannot be built, no outbound named, or an outbound lookup that
 * fails.
 */
#include "dns/upstream_settings.hpp"

#include <fmt/format.h>

#include "proxy/outbound/registry.hpp"

namespace korvane::dns {

Result<UpstreamSettings> UpstreamSettings::read(std::string tag, const config::DnsServerConfig& cfg) {
    UpstreamSettings s;
    if (cfg.cache) {
        auto built = AnswerCache::create(*cfg.cache, tag);
        if (!built.ok())
            return Error(fmt::format("dns '{}' failed to init cache: {}", tag, built.error().one_line()));
        s.cache = std::move(built).value();
    }
    if (!cfg.outbound) return Error(fmt::format("dns '{}' requires outbound", tag));
    KV_TRY_ASSIGN(s.outbound, proxy::get_outbound(*cfg.outbound).context(fmt::format("dns.servers.{}.outbound", tag)));
    // Moved only now, because the cache and the error texts above still read the tag.
    s.tag = std::move(tag);
    s.min_ttl = cfg.min_ttl;
    s.max_ttl = cfg.max_ttl;
    s.reject_ipv6 = cfg.reject_ipv6;
    return s;
}

}  // namespace korvane::dns
