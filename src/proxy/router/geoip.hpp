#pragma once
// GeoIP matchers: whether the country of a target's address is one of a configured list, with
// domain targets resolved through the matcher's own DNS server and answers kept in an optional
// result cache. One per `geoip` entry of the router configuration, registered by tag.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/router/geoip_db.hpp"
#include "utils/error.hpp"
#include "utils/log_span.hpp"

namespace korvane::proxy::router {

class Geoip {
public:
    struct Settings {
        std::string tag;
        std::vector<std::string> ip_country;  // upper case
        GeoipDbPtr db;
        std::string dns;  // the tag of a registered DNS server
        uint64_t ttl = 0;  // seconds
        std::shared_ptr<cache::CacheWithExpire<bool>> cache;
    };
    explicit Geoip(Settings settings) : s_(std::move(settings)) {}

    static Result<std::shared_ptr<Geoip>> create(std::string tag, const config::GeoipConfig& cfg);

    const std::string& tag() const { return s_.tag; }
    const std::vector<std::string>& ip_country() const { return s_.ip_country; }

    // Whether the target's address lies in one of the countries; a domain target is resolved
    // first through the matcher's DNS server (a FakeIP server has no way out: an error). Answers are cached by host, whatever the port. A failed DNS lookup is an error and
    // caches nothing.
    // Logs inside `span`, the span of the connection being routed.
    boost::asio::awaitable<Result<bool>> matches(const TargetAddr& target, const log::LiveSpan* span = nullptr) const;

private:
    const Settings s_;
};

using GeoipPtr = std::shared_ptr<Geoip>;

// The result-cache table of a matcher: "geoip|tag:{},dns:{},ip_country:{}".
std::string geoip_cache_table(std::string_view tag, std::string_view dns_tag,
                              const std::vector<std::string>& upper_codes);

// "can not find geoip: {}"
Result<GeoipPtr> get_geoip(std::string_view tag);
void clear_geoips();

// The start-up step: builds and registers every `geoip` entry; the databases are registered first.
Result<void> init_geoip_step(const config::Config& config);

}  // namespace korvane::proxy::router
