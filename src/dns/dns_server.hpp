#pragma once
// The abstract DNS server. A kind supplies how a raw query reaches its upstream (`exchange`)
// and its settings; the query path, the answer cache and the lookups are shared here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "cache/cache.hpp"
#include "dns/message_ops.hpp"
#include "proxy/outbound/outbound.hpp"
#include "utils/error.hpp"
#include "utils/log_span.hpp"

namespace korvane::dns {

class DnsServer;
// `error` of `server` put behind "DNS server '{tag}'", so that a message about a target does not
// read as the target's failure.
Error dns_server_failure(const DnsServer& server, Error error);

using Bytes = std::vector<uint8_t>;
using AnswerCache = cache::CacheWithExpire<cache::IpList>;

// "{outbound tag}:{name}:{A|AAAA}", the name exactly as asked.
std::string dns_cache_key(std::string_view outbound_tag, std::string_view name, uint16_t type);

// Shared by reference counting; every operation may run concurrently.
class DnsServer {
public:
    virtual ~DnsServer() = default;

    virtual const std::string& tag() const = 0;
    // The answer cache of address lists, if the server has one.
    virtual std::shared_ptr<AnswerCache> cache() const { return nullptr; }

    // Builds a query for `name` and `type` and exchanges it through `outbound`; the reply comes
    // back unparsed.
    boost::asio::awaitable<Result<Bytes>> query(std::string name, uint16_t type, proxy::OutboundPtr outbound);
    // The addresses of `name` for A or AAAA, from the answer cache or the upstream; other types
    // give an empty list. An error response code is an empty list, cached like one. Logs inside
    // `span`, the span of the connection the lookup serves (none: outside any).
    virtual boost::asio::awaitable<Result<IpList>> cached_query(std::string name, uint16_t type,
                                                                proxy::OutboundPtr outbound,
                                                                const log::LiveSpan* span = nullptr);
    // An IP literal as itself; else A, or AAAA followed by A when `prefer_ipv6`, one half
    // standing in when the other fails.
    boost::asio::awaitable<Result<IpList>> lookup(std::string name, bool prefer_ipv6, proxy::OutboundPtr outbound,
                                                  const log::LiveSpan* span = nullptr);
    virtual boost::asio::awaitable<Result<std::optional<boost::asio::ip::address_v4>>> lookup_ipv4_first(
        std::string name, proxy::OutboundPtr outbound);
    virtual boost::asio::awaitable<Result<std::optional<boost::asio::ip::address_v6>>> lookup_ipv6_first(
        std::string name, proxy::OutboundPtr outbound);
    // Raw replies with the server's TTL bounds applied; the answer cache is not used.
    boost::asio::awaitable<Result<Bytes>> lookup_a(std::string name, proxy::OutboundPtr outbound);
    boost::asio::awaitable<Result<Bytes>> lookup_aaaa(std::string name, proxy::OutboundPtr outbound);

    // The DNS server that resolves this server's own host name.
    virtual std::optional<std::string> resolver_tag() const { return std::nullopt; }
    // A client's raw query answered as the upstream answers it, bytes unchanged both ways.
    virtual boost::asio::awaitable<Result<Bytes>> answer_query(Bytes query);
    virtual boost::asio::awaitable<Result<Bytes>> exchange(Bytes query, proxy::OutboundPtr outbound) = 0;
    virtual Result<proxy::OutboundPtr> outbound() const = 0;
    // answer_query, except that an AAAA question gets an empty reply when reject_ipv6 is on.
    boost::asio::awaitable<Result<Bytes>> reject_ipv6_reply(Bytes query);
    virtual bool reject_ipv6() const = 0;
    virtual std::optional<uint64_t> min_ttl() const = 0;  // seconds
    virtual std::optional<uint64_t> max_ttl() const = 0;  // seconds
    // The name a fake address stands for.
    virtual boost::asio::awaitable<std::optional<std::string>> reverse_lookup(boost::asio::ip::address addr);
    virtual bool is_fake_ip(const boost::asio::ip::address&) const { return false; }
    // Keeps a fake address from going to another name while the returned handle lives (a
    // connection to it); none for a server without fake addresses.
    virtual std::shared_ptr<const void> hold_fake_address(const boost::asio::ip::address&) { return nullptr; }

private:
    boost::asio::awaitable<Result<Bytes>> lookup_raw(std::string name, uint16_t type, proxy::OutboundPtr outbound);
};

using DnsServerPtr = std::shared_ptr<DnsServer>;

}  // namespace korvane::dns
