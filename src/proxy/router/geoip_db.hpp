#pragma once
// Country databases in the MaxMind DB format, one per `db` entry of the router configuration:
// the start-up load (local file, else a download), the download-verify-replace-reload sequence,
// the scheduled refresh, and the registry the matchers take them from.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "utils/error.hpp"
#include "utils/log_span.hpp"

struct MMDB_s;

namespace korvane::proxy::router {

// One open database file, memory-mapped; closed when its last holder lets go.
class MmdbReader {
public:
    // The error is the library's own text ("The MaxMind DB file contains invalid metadata").
    static Result<std::shared_ptr<const MmdbReader>> open(const std::string& path);
    ~MmdbReader();
    MmdbReader(const MmdbReader&) = delete;
    MmdbReader& operator=(const MmdbReader&) = delete;

    // `country.iso_code` of the record holding `ip`: none when there is no record, no country
    // member or no code in it; an error when the lookup or the decoding fails.
    Result<std::optional<std::string>> country_code(const boost::asio::ip::address& ip) const;

private:
    MmdbReader();
    std::unique_ptr<MMDB_s> db_;
};

class GeoipDb {
public:
    struct Settings {
        std::string tag;
        std::string path;
        std::optional<std::string> url;
        std::chrono::milliseconds update_interval{0};
        OutboundPtr download_outbound;
        std::shared_ptr<cache::TieredCache<uint64_t>> cache;
    };
    explicit GeoipDb(Settings settings) : s_(std::move(settings)) {}

    // Builds an entry that is not loaded yet from its configuration.
    static Result<std::shared_ptr<GeoipDb>> create(std::string tag, const config::GeoipDBConfig& cfg);

    const std::string& tag() const { return s_.tag; }
    const std::string& path() const { return s_.path; }
    const std::optional<std::string>& url() const { return s_.url; }
    std::chrono::milliseconds update_interval() const { return s_.update_interval; }
    const std::shared_ptr<cache::TieredCache<uint64_t>>& cache() const { return s_.cache; }

    // The start-up load: the local file when it is a readable database, else a download.
    boost::asio::awaitable<Result<void>> load_or_download();
    // Why the file at `path` is no database to load (missing, unreadable, invalid); none when it is one.
    std::optional<std::string> local_file_fault() const;
    // Downloads `url` through the download outbound (60 s, 5 redirects), verifies it, renames it over `path` and swaps the new reader in. Any
    // failure before the swap leaves the reader in use untouched.
    boost::asio::awaitable<Result<void>> download_and_reload();

    // The reader in use; empty before the first load.
    std::shared_ptr<const MmdbReader> reader() const;
    // The country code of `ip` as stored, "unknown" for an address without one, none when no
    // reader is loaded or the lookup fails. Logs its result inside `span`.
    std::optional<std::string> lookup_country(const boost::asio::ip::address& ip,
                                              const log::LiveSpan* span = nullptr) const;

private:
    void install(std::shared_ptr<const MmdbReader> reader);

    const Settings s_;
    // Held only to copy or swap the handle: lookups run on their own copy, so a swap never
    // waits for a lookup and a replaced reader lives on until its last lookup ends.
    mutable std::shared_mutex reader_mutex_;
    std::shared_ptr<const MmdbReader> reader_;
};

using GeoipDbPtr = std::shared_ptr<GeoipDb>;

// "can not find db: {}"
Result<GeoipDbPtr> get_geoip_db(std::string_view tag);
// Replaces an entry of the same tag.
void register_geoip_db(std::string tag, GeoipDbPtr db);
void clear_geoip_dbs();

// Starts the scheduled refresh of a database with a url, or says why not.
void start_geoip_db_updater(const GeoipDbPtr& db);

// The key under which the time of the last scheduled update is kept.
std::string update_time_key(const GeoipDb& db);

// Whether the update is held back: the remaining time until it is due, or none when it is due.
// `stored` is the time of the last update in Unix seconds, if one is known.
std::optional<std::chrono::nanoseconds> update_hold_back(std::optional<uint64_t> stored,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::milliseconds interval);

// The start-up step: builds, loads and registers every `db` entry, starting the updaters.
boost::asio::awaitable<Result<void>> init_geoip_db_step(const config::Config& config);

}  // namespace korvane::proxy::router
