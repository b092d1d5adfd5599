#pragma once
// The process-wide table of named DNS servers, with "default_server" for whoever names none,
// and the resolution of domain targets through it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "dns/dns_server.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"
#include "utils/tag_registry.hpp"

namespace korvane::dns {

inline constexpr std::string_view kDefaultServer = "default_server";

class DnsServerRegistry {
public:
    // "can not find dns: {}"
    Result<DnsServerPtr> get(std::string_view tag) const;
    // Replaces an entry of the same tag.
    void insert(std::string tag, DnsServerPtr server);
    void clear();

    static DnsServerRegistry& global();

private:
    TagRegistry<DnsServer> table_;
};

// The start-up step: builds every configured server by its type, then "default_server" (the
// configured one, else the first tag in byte order). The caller adds "Failed to init dns".
Result<void> init_dns(const config::Config& config);
// The `type` texts of the server kinds, lower case.
std::vector<std::string_view> dns_kind_names();
Result<DnsServerPtr> get_dns_server(std::string_view tag);
Result<DnsServerPtr> default_dns_server();
// Empties the registry; servers handed out earlier keep working.
void clear_dns_servers();

// A socket target as it is; a domain through the server named `dns_tag` (else
// "default_server") to its first IPv4 address, with the target's port. Logs inside `span`, the
// span of the connection the target belongs to.
boost::asio::awaitable<Result<proxy::SocketAddr>> resolve_target(const proxy::TargetAddr& target,
                                                                 const std::optional<std::string>& dns_tag,
                                                                 const log::LiveSpan* span);
// The same outside any span: the proxy core's domain resolver.
boost::asio::awaitable<Result<proxy::SocketAddr>> resolve_target(const proxy::TargetAddr& target,
                                                                 const std::optional<std::string>& dns_tag);

// The addresses of `host` (an IP literal as itself) from the server `dns_tag`, else
// "default_server", asking through `outbound`: the host lookup of the system's own HTTP requests.
boost::asio::awaitable<Result<IpList>> lookup_host(std::string host, std::optional<std::string> dns_tag,
                                                   proxy::OutboundPtr outbound);

// The tag of a server that would need itself to find its own upstream: a plain or DoH server
// with a host name whose resolver chain leads back to it. None when there is no such loop.
std::optional<std::string> find_self_resolving(const config::DnsConfig& dns, const std::string& default_tag);

}  // namespace korvane::dns
