/*
 * Decides whether a target's address belongs to a configured set of countries. At start-up each
 * configured entry is checked, built and put into a process-wide registry, where it is later found
 * by tag. A question goes to the result cache first, then through DNS resolution to the country
 * database, and the answer, yes or no, is written back to the cache.
 */
#include "proxy/router/geoip.hpp"

#include <algorithm>
#include <chrono>

#include "dns/registry.hpp"
#include "utils/clock.hpp"
#include "utils/duration_text.hpp"
#include "utils/log_span.hpp"
#include "utils/tag_registry.hpp"

namespace korvane::proxy::router {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane::proxy::router::geoip";
TagRegistry<Geoip>& registry() {
    static TagRegistry<Geoip> r;
    return r;
}

// Changes ASCII letters only, whatever the locale: "de" becomes "DE", and other bytes stay as they
// are.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return s;
}

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

// The DNS tag and the codes are part of the name, so a matcher with either changed reads another
// table instead of answers made under the old settings. Tag eu, DNS local and codes DE and FR give
// "geoip|tag:eu,dns:local,ip_country:DE/FR".
std::string geoip_cache_table(std::string_view tag, std::string_view dns_tag,
                              const std::vector<std::string>& upper_codes) {
    return fmt::format("geoip|tag:{},dns:{},ip_country:{}", tag, dns_tag, fmt::join(upper_codes, "/"));
}

Result<std::shared_ptr<Geoip>> Geoip::create(std::string tag, const config::GeoipConfig& cfg) {
    if (!cfg.dns) return Error(fmt::format("geoip '{}' requires dns", tag));
    // Looked up only for its error: an unknown DNS tag stops creation here, not at the first
    // domain target.
    KV_TRY(dns::get_dns_server(*cfg.dns));
    Settings s;
    s.dns = *cfg.dns;
    for (const auto& code : cfg.ip_country) s.ip_country.push_back(upper(code));
    if (cfg.cache) {
        auto built =
            cache::CacheWithExpire<bool>::create(*cfg.cache, geoip_cache_table(tag, *cfg.dns, s.ip_country));
        if (!built.ok()) return std::move(built).error().context(fmt::format("geoip '{}' can not find cache tag", tag));
        s.cache = std::move(built).value();
    }
    KV_TRY_ASSIGN(s.db, get_geoip_db(cfg.db));
    s.ttl = cfg.ttl;
    s.tag = std::move(tag);
    return std::make_shared<Geoip>(std::move(s));
}

asio::awaitable<Result<bool>> Geoip::matches(const TargetAddr& target, const log::LiveSpan* span) const {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const std::string host = target.host();
    if (s_.cache) {
        // A read error counts as a miss.
        auto got = s_.cache->get(host);
        if (got.ok() && got.value()) {
            const auto& hit = *got.value();
            const uint64_t now = now_unix_secs();
            // Guards an unsigned subtraction: an expiry of 100 read at 130 leaves 0, not a huge
            // number.
            const uint64_t left = hit.value.expiry > now ? hit.value.expiry - now : 0;
            KLOG_SPAN(span, log::Level::Info, kLog, "Cache HIT from {} for {}({})[{}], cost: {}",
                      cache::to_string(hit.layer), host, yes_no(hit.value.value),
                      format_duration(std::chrono::seconds(left)), format_duration(Clock::now() - start));
            co_return hit.value.value;
        }
    }

    // An IP target is used as it is; a domain takes the first address of its answer.
    KV_CO_TRY_ASSIGN(const SocketAddr resolved, co_await dns::resolve_target(target, s_.dns, span));
    const asio::ip::address& ip = resolved.ip;

    const auto code = s_.db->lookup_country(ip, span);
    // An address without a country comes back as lower-case "unknown", which cannot equal a code
    // that create has put in upper case.
    const bool answer = code && std::find(s_.ip_country.begin(), s_.ip_country.end(), *code) != s_.ip_country.end();
    KLOG_SPAN(span, log::Level::Info, kLog, "Cache MISS for {}({}), Geoip Result: {}, cost: {}", host, ip.to_string(),
              yes_no(answer), format_duration(Clock::now() - start));
    if (s_.cache) {
        // A failed store is only logged, since the answer is already known; the next question for
        // this host does the lookup again.
        auto stored = s_.cache->set(host, answer, s_.ttl);
        if (!stored.ok())
            KLOG_SPAN(span, log::Level::Warn, kLog, "Failed to update cache for {}: {}", host, stored.error().one_line());
    }
    co_return answer;
}

Result<GeoipPtr> get_geoip(std::string_view tag) {
    if (auto matcher = registry().find(tag)) return matcher;
    return Error(fmt::format("can not find geoip: {}", tag));
}

void clear_geoips() { registry().clear(); }

Result<void> init_geoip_step(const config::Config& config) {
    for (const auto& [tag, entry] : config.router.geoip) {
        KV_TRY_ASSIGN(GeoipPtr matcher, Geoip::create(tag, entry));
        registry().insert(tag, std::move(matcher));
    }
    return {};
}

}  // namespace korvane::proxy::router
