/*
 * Turns names into addresses and raw queries into raw replies, leaving the transport to the
 * virtual exchange. Address lookups run from lookup through cached_query to query and exchange,
 * and only cached_query touches the answer cache. Raw lookups go through query and then have their
 * TTLs bounded, while client packets go through reject_ipv6_reply and answer_query with the
 * upstream reply passed on as it came. Both query and answer_query settle localhost names before
 * exchange is reached.
 */
#include "dns/dns_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "utils/clock.hpp"
#include "utils/duration_text.hpp"
#include "utils/log.hpp"

namespace korvane::dns {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using proxy::OutboundPtr;

namespace {
constexpr std::string_view kLog = "korvane::dns";
}

Error dns_server_failure(const DnsServer& server, Error error) {
    return std::move(error).context(fmt::format("DNS server '{}'", server.tag()));
}

// The outbound tag keeps answers obtained through different outbounds apart. Every type but AAAA
// is written as "A", so a caller must turn other types away first, as cached_query does, or they
// would share the A entry.
std::string dns_cache_key(std::string_view outbound_tag, std::string_view name, uint16_t type) {
    return fmt::format("{}:{}:{}", outbound_tag, name, type == kTypeAAAA ? "AAAA" : "A");
}

awaitable<Result<Bytes>> DnsServer::query(std::string name, uint16_t type, OutboundPtr outbound) {
    KV_CO_TRY_ASSIGN(Bytes wire, build_dns_query(name, type));
    // Never asked of a server, whose answer could send local traffic elsewhere.
    if (auto local = localhost_answer(wire)) co_return std::move(*local);
    co_return co_await exchange(std::move(wire), std::move(outbound));
}

awaitable<Result<IpList>> DnsServer::cached_query(std::string name, uint16_t type, OutboundPtr outbound,
                                                  const log::LiveSpan* span) {
    if (type != kTypeA && type != kTypeAAAA) co_return IpList{};
    auto answers = cache();
    std::string key = dns_cache_key(outbound->tag(), name, type);
    if (answers) {
        auto hit = answers->get(key);
        // A failed cache read counts as a miss, so a broken cache costs an upstream query but not
        // the lookup.
        if (hit.ok() && hit->has_value()) {
            const auto& found = **hit;
            uint64_t now = now_unix_secs();
            // The subtraction is unsigned: an entry expiring at 100 and read at 101 must show 0
            // seconds left, not a huge number. The value serves the log line only.
            uint64_t remaining = found.value.expiry > now ? found.value.expiry - now : 0;
            KLOG_SPAN(span, log::Level::Info, kLog, "hit dns cache from {}({}) for {}({}) [{}]",
                      cache::to_string(found.layer), format_duration(std::chrono::seconds(remaining)), name,
                      format_ip_list(found.value.value), outbound->tag());
            co_return found.value.value;
        }
    }
    // The name and outbound are copied, not moved, because the log line below still needs the
    // name.
    KV_CO_TRY_ASSIGN(Bytes reply, co_await query(name, type, outbound));
    KV_CO_TRY_ASSIGN(Message message, parse_message(reply));
    AddressAnswer answer = addresses_for(message, type);
    if (!answer.error_rcode)
        KLOG_SPAN(span, log::Level::Info, kLog, "resolved for {}({}), ttl: {}s", name, format_ip_list(answer.addresses),
                  answer.min_ttl);
    // The key was built before the query, so the write lands where the next lookup reads. A failed
    // write is ignored, since the addresses are already at hand.
    if (answers) (void)answers->set(key, answer.addresses, answer_lifetime(answer, min_ttl(), max_ttl()));
    co_return std::move(answer.addresses);
}

awaitable<Result<IpList>> DnsServer::lookup(std::string name, bool prefer_ipv6, OutboundPtr outbound,
                                            const log::LiveSpan* span) {
    boost::system::error_code ec;
    auto literal = ip::make_address(name, ec);
    if (!ec) co_return IpList{literal};
    KLOG_SPAN(span, log::Level::Debug, kLog, "looking up domain: {} via {}, use ipv6: {}", name, tag(), prefer_ipv6);
    if (!prefer_ipv6) {
        // Without prefer_ipv6 an A failure is final; AAAA is not tried in its place.
        auto found = co_await cached_query(std::move(name), kTypeA, std::move(outbound), span);
        co_return found;
    }

    using namespace boost::asio::experimental::awaitable_operators;
    // Both halves run together and both are waited for. A failed lookup is a Result value, not an
    // exception, so it does not cancel the other half, and the fallbacks below depend on that.
    // Both calls need the name and outbound, hence the copies.
    auto [v4, v6] =
        co_await (cached_query(name, kTypeA, outbound, span) && cached_query(name, kTypeAAAA, outbound, span));
    if (v4.ok() && v6.ok()) {
        IpList out = std::move(v6).value();
        out.insert(out.end(), v4->begin(), v4->end());
        co_return out;
    }
    if (v4.ok()) {
        KLOG_SPAN(span, log::Level::Warn, kLog, "AAAA lookup failed for {}, fallback to IPv4: {}", name,
                  v6.error().one_line());
        co_return std::move(v4).value();
    }
    if (v6.ok()) {
        KLOG_SPAN(span, log::Level::Warn, kLog, "A lookup failed for {}, fallback to IPv6: {}", name,
                  v4.error().one_line());
        co_return std::move(v6).value();
    }
    KLOG_SPAN(span, log::Level::Error, kLog, "Both A and AAAA lookups failed for {}. A error: {}, AAAA error: {}",
              name, v4.error().one_line(), v6.error().one_line());
    // The two causes are in the log only; the caller's error carries just the name.
    co_return Error(fmt::format("Dual-stack DNS lookup failed for {}", name));
}

awaitable<Result<std::optional<ip::address_v4>>> DnsServer::lookup_ipv4_first(std::string name, OutboundPtr outbound) {
    KV_CO_TRY_ASSIGN(IpList list, co_await cached_query(std::move(name), kTypeA, std::move(outbound)));
    for (const auto& a : list)
        if (a.is_v4()) co_return std::optional(a.to_v4());
    // No IPv4 address in the list is a success without a value, which callers can tell from a
    // failed query.
    co_return std::optional<ip::address_v4>{};
}

awaitable<Result<std::optional<ip::address_v6>>> DnsServer::lookup_ipv6_first(std::string name, OutboundPtr outbound) {
    KV_CO_TRY_ASSIGN(IpList list, co_await cached_query(std::move(name), kTypeAAAA, std::move(outbound)));
    for (const auto& a : list)
        if (a.is_v6()) co_return std::optional(a.to_v6());
    co_return std::optional<ip::address_v6>{};
}

// The TTL bounds are written into the reply itself, as there is no cache entry to carry them. A
// localhost answer from query is bounded too.
awaitable<Result<Bytes>> DnsServer::lookup_raw(std::string name, uint16_t type, OutboundPtr outbound) {
    KV_CO_TRY_ASSIGN(Bytes reply, co_await query(std::move(name), type, std::move(outbound)));
    co_return clamp_answer_ttls(reply, min_ttl(), max_ttl());
}

awaitable<Result<Bytes>> DnsServer::lookup_a(std::string name, OutboundPtr outbound) {
    return lookup_raw(std::move(name), kTypeA, std::move(outbound));
}

awaitable<Result<Bytes>> DnsServer::lookup_aaaa(std::string name, OutboundPtr outbound) {
    return lookup_raw(std::move(name), kTypeAAAA, std::move(outbound));
}

awaitable<Result<Bytes>> DnsServer::answer_query(Bytes query) {
    // Checked before outbound(), so a local name is answered even when the server has no usable
    // outbound.
    if (auto local = localhost_answer(query)) co_return std::move(*local);
    KV_CO_TRY_ASSIGN(OutboundPtr via, outbound());
    co_return co_await exchange(std::move(query), std::move(via));
}

awaitable<Result<Bytes>> DnsServer::reject_ipv6_reply(Bytes query) {
    if (!reject_ipv6()) co_return co_await answer_query(std::move(query));
    auto parsed = parse_message(query);
    // One AAAA question is enough to reject the whole message. A query that does not parse counts
    // as not asking for AAAA and goes on to answer_query.
    bool asks_aaaa = parsed.ok() && std::any_of(parsed->questions.begin(), parsed->questions.end(),
                                                [](const Question& q) { return q.type == kTypeAAAA; });
    if (!asks_aaaa) co_return co_await answer_query(std::move(query));
    KLOG_DEBUG(kLog, "rejected ipv6 with empty reply");
    auto wire = encode_message(empty_reply(*parsed));
    if (!wire.ok()) co_return Error(fmt::format("Failed to build DNS reply: {}", wire.error().one_line()));
    co_return std::move(wire).value();
}

awaitable<std::optional<std::string>> DnsServer::reverse_lookup(ip::address) { co_return std::nullopt; }

}  // namespace korvane::dns
