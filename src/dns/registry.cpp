/*
 * Builds the configured DNS servers into one process-wide table and resolves host names through
 * it. init_dns has to succeed before names can be resolved: it hands the resolver functions to the
 * proxy code, creates the servers, enters one of them a second time as the default, and then
 * checks the references between outbounds and servers. From then on resolve_target and lookup_host
 * take a server from the table by tag and await its lookup. The first asks through the server's
 * own outbound, the second through one supplied by the caller.
 */
#include "dns/registry.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dns/doh_dns_server.hpp"
#include "dns/fakeip_dns.hpp"
#include "dns/udp_dns_server.hpp"
#include "proxy/observe/observer.hpp"
#include "utils/duration_text.hpp"
#include "proxy/outbound/http_fetch.hpp"
#include "utils/log.hpp"

namespace korvane::dns {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::dns";

using DnsFactory = Result<DnsServerPtr> (*)(std::string tag, const config::DnsServerConfig& cfg);
// `name` must be lower case, because init_dns lowers the configured type before comparing.
struct DnsKind {
    std::string_view name;
    DnsFactory make;
};
// A new row is enough for init_dns and its error text to know a kind. If that kind resolves a host
// name of its own, resolver_of needs a branch as well, or loops through it go unnoticed.
const DnsKind kKinds[] = {
    {"udp", &UdpDnsServer::create},
    {"https", &DohDnsServer::create},
    {"fakeip", &FakeIPDNS::create},
};


// Whether a lookup of `host` would have to ask a server: an IP literal (bracketed or not) never does.
bool needs_resolution(std::string_view host) {
    // make_address takes no brackets, so "[::1]" is tried as "::1". The size test keeps a lone "["
    // from counting as both ends.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    (void)ip::make_address(std::string(host), ec);
    return bool(ec);
}

// The tag of the server that resolves `cfg`'s own host, as written in the configuration.
std::optional<std::string> resolver_of(const config::DnsServerConfig& cfg, const std::string& default_tag) {
    if (!cfg.address || !needs_resolution(*cfg.address)) return std::nullopt;
    std::string type = ascii_lower(cfg.type);
    // `cfg.dns` is ignored here because UdpDnsServer::exchange resolves its upstream without a
    // tag, which means the default server.
    if (type == "udp") return default_tag;
    if (type == "https") return cfg.dns.value_or(default_tag);
    return std::nullopt;
}

}  // namespace

Result<DnsServerPtr> DnsServerRegistry::get(std::string_view tag) const {
    if (auto found = table_.find(tag)) return found;
    return Error(fmt::format("can not find dns: {}", tag));
}

void DnsServerRegistry::insert(std::string tag, DnsServerPtr server) { table_.insert(std::move(tag), std::move(server)); }

// The servers (and their caches) are released outside the lock.
void DnsServerRegistry::clear() { table_.clear(); }

// Created on first use; the language makes that initialization happen once even when threads race
// for it.
DnsServerRegistry& DnsServerRegistry::global() {
    static DnsServerRegistry registry;
    return registry;
}

// Follows the chain of resolvers from each server in turn and reports the first one that gets back
// to its start. If a is resolved by b and b by a, the walk from a visits b, then a, and returns a.
std::optional<std::string> find_self_resolving(const config::DnsConfig& dns, const std::string& default_tag) {
    for (const auto& [start, start_cfg] : dns.servers) {
        auto next = resolver_of(start_cfg, default_tag);
        // The step limit ends walks that enter a loop without their start in it: with c resolved
        // by a, and a and b by each other, the walk from c never sees c again. That loop is found
        // from a or b instead.
        for (size_t steps = 0; next && steps <= dns.servers.size(); ++steps) {
            // init_dns adds the alias to the registry, not to the configuration, so it is turned
            // into the real tag before the search.
            std::string tag = *next == kDefaultServer ? default_tag : *next;
            if (tag == start) return start;
            auto it = dns.servers.find(tag);
            // An unknown tag ends the chain, which then counts as free of loops.
            if (it == dns.servers.end()) break;
            next = resolver_of(it->second, default_tag);
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> dns_kind_names() {
    std::vector<std::string_view> names;
    for (const DnsKind& k : kKinds) names.push_back(k.name);
    return names;
}

Result<void> init_dns(const config::Config& config) {
    proxy::install_domain_resolver(&resolve_target);
    proxy::install_host_lookup(&lookup_host);
    const auto& dns = config.dns;
    // Must come before the choice of the default tag, which reads the first entry of the map.
    if (dns.servers.empty()) return Error("dns servers can not be empty");
    auto& registry = DnsServerRegistry::global();
    for (const auto& [tag, cfg] : dns.servers) {
        std::string type = ascii_lower(cfg.type);
        auto kind = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const DnsKind& k) { return k.name == type; });
        if (kind == std::end(kKinds))
            return Error(fmt::format("Unknown dns type: {}", type),
                         {fmt::format("the types are {}", fmt::join(dns_kind_names(), ", "))})
                .context(fmt::format("dns '{}'", tag));
        KV_TRY_ASSIGN(DnsServerPtr server, kind->make(tag, cfg));
        registry.insert(tag, std::move(server));
    }
    // Without a configured default the first tag in byte order serves, the same on every run.
    std::string default_tag = dns.default_server.value_or(dns.servers.begin()->first);
    auto found = registry.get(default_tag);
    if (!found.ok()) return Error(fmt::format("Final dns tag '{}' not found in servers config", default_tag));
    // Both tags now lead to the same server object, so whatever it caches is shared between them.
    // This precedes the outbound check so that an outbound may name "default_server" itself.
    registry.insert(std::string(kDefaultServer), std::move(found).value());
    // An outbound whose server is missing would fail every connection that needs a name.
    for (const auto& [tag, out] : config.outbounds.servers) {
        if (out.dns && !registry.get(*out.dns).ok())
            return Error(fmt::format("can not find dns: {}", *out.dns)).context(fmt::format("outbounds.servers.{}.dns", tag));
    }
    if (auto looping = find_self_resolving(dns, default_tag)) {
        const auto& cfg = dns.servers.at(*looping);
        return Error(fmt::format("dns '{}' would resolve its own address '{}' through itself", *looping,
                                 cfg.address.value_or("")));
    }
    return {};
}

Result<DnsServerPtr> get_dns_server(std::string_view tag) { return DnsServerRegistry::global().get(tag); }

Result<DnsServerPtr> default_dns_server() { return get_dns_server(kDefaultServer); }

void clear_dns_servers() { DnsServerRegistry::global().clear(); }

// Both references are used after suspension points, so the caller has to keep `target` and
// `dns_tag` alive until the await completes.
awaitable<Result<proxy::SocketAddr>> resolve_target(const proxy::TargetAddr& target,
                                                    const std::optional<std::string>& dns_tag,
                                                    const log::LiveSpan* span) {
    // Returns before the registry is touched, so socket targets work even when no server is
    // registered.
    if (const auto* socket = target.as_socket()) co_return *socket;
    const auto& domain = *target.as_domain();
    KV_CO_TRY_ASSIGN(DnsServerPtr server, get_dns_server(dns_tag ? std::string_view(*dns_tag) : kDefaultServer));
    auto start = std::chrono::steady_clock::now();
    // A server that offers no outbound ends the resolution here, before any lookup.
    KV_CO_TRY_ASSIGN(proxy::OutboundPtr via, server->outbound());
    auto looked_up = co_await server->lookup(domain.host, false, std::move(via), span);
    if (!looked_up) co_return dns_server_failure(*server, std::move(looked_up).error());
    const IpList list = std::move(looked_up).value();
    // A lookup may succeed with no addresses; this turns that into an error and guards the front()
    // below.
    if (list.empty()) co_return Error(fmt::format("DNS lookup failed for: {}", domain.host));
    const auto& addr = list.front();
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (auto observer = proxy::get_observer()) observer->record_dns(domain.host, addr, elapsed);
    KLOG_SPAN(span, log::Level::Info, kLog, "resolved ip: {}, cost: {}", addr.to_string(), format_duration(elapsed));
    co_return proxy::SocketAddr{addr, domain.port};
}

// A function of its own because a pointer to a function carries no default arguments, and init_dns
// installs the resolver by pointer.
awaitable<Result<proxy::SocketAddr>> resolve_target(const proxy::TargetAddr& target,
                                                    const std::optional<std::string>& dns_tag) {
    auto resolved = co_await resolve_target(target, dns_tag, nullptr);
    co_return resolved;
}

// An empty list is passed on as success, unlike in resolve_target, so callers have to check for
// it.
awaitable<Result<IpList>> lookup_host(std::string host, std::optional<std::string> dns_tag,
                                      proxy::OutboundPtr outbound) {
    KV_CO_TRY_ASSIGN(DnsServerPtr server, get_dns_server(dns_tag ? std::string_view(*dns_tag) : kDefaultServer));
    auto found = co_await server->lookup(std::move(host), false, std::move(outbound));
    if (!found) co_return dns_server_failure(*server, std::move(found).error());
    co_return std::move(found).value();
}

}  // namespace korvane::dns
