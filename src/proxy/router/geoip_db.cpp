/*
 * Serves country lookups from memory-mapped MaxMind databases and can replace a database while
 * lookups go on. Start-up loads a valid local file or downloads one, and a database with a URL
 * also gets a background task that repeats the download. A download goes to a temporary file, is
 * opened as a check, renamed over the configured path, opened again there and then installed. A
 * lookup takes its own share of the current reader, so a replaced one stays open until its last
 * user is done.
 */
#include "proxy/router/geoip_db.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <maxminddb.h>

#include "platform/write_synced_file.hpp"
#include "proxy/outbound/registry.hpp"
#include "utils/clock.hpp"
#include "utils/duration_text.hpp"
#include "proxy/outbound/http_fetch.hpp"
#include "utils/log.hpp"
#include "utils/tag_registry.hpp"
#include "utils/parse_duration.hpp"
#include "utils/runtime.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy::router {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvane::proxy::router::geoip_db";
constexpr std::string_view kDefaultInterval = "48h";
constexpr auto kDownloadLimit = std::chrono::seconds(60);
constexpr uint64_t kDownloadRedirects = 5;

// Built on first use, so it does not depend on the order in which static objects of other files
// are set up.
TagRegistry<GeoipDb>& registry() {
    static TagRegistry<GeoipDb> r;
    return r;
}

// Counts a path as present when its status can be read, so a path that may not be examined looks
// the same as a missing one. Links are followed: a link to nothing is absent.
bool exists(const std::string& path) {
    std::error_code ec;
    [[maybe_unused]] auto st = fs::status(path, ec);
    return !ec;
}

// Work for the blocking pool is named before it is awaited: GCC 12 destroys a lambda temporary
// inside a co_await expression twice.
asio::awaitable<void> remove_ignoring_outcome(std::string path) {
    auto job = [path] {
        // The overload with an error code does not throw for a file system error, so a failed
        // removal cannot end the caller's work.
        std::error_code ec;
        fs::remove(path, ec);
    };
    co_await run_blocking(std::move(job));
}

// "404 Not Found"; a code without a standard phrase is written alone.
std::string status_text(uint16_t status) {
    namespace http = boost::beast::http;
    const http::status known = http::int_to_status(status);
    if (known == http::status::unknown) return std::to_string(status);
    const auto reason = http::obsolete_reason(known);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// Intervals beyond the nanosecond clock count as its longest.
std::chrono::nanoseconds clamp_ns(std::chrono::milliseconds d) {
    // The limit is the nanosecond maximum cut to whole milliseconds, about 292 years. From there
    // on the multiplication by a million is skipped, as it could overflow; 48 hours, or
    // 172,800,000 ms, converts normally.
    constexpr auto kMax = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
    return d >= kMax ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(d);
}

// Runs until it is cancelled. Its shared pointer keeps the database alive meanwhile, whatever
// happens to the registry.
asio::awaitable<void> geoip_db_update_task(std::string key, std::string tag, std::chrono::milliseconds interval,
                                           GeoipDbPtr db,
                                           std::shared_ptr<cache::TieredCache<uint64_t>> cache) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The full wait opens each round, also the one after a failure, so a server that keeps
        // failing is asked at most once per interval instead of in a tight loop.
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);

        std::optional<uint64_t> stored;
        if (cache) {
            // A read error counts as no stored time: the update is due.
            auto got = cache->get(key);
            if (got.ok() && got.value()) stored = got.value()->value;
        }
        // Holds the round back when the stored time is younger than the interval. With 48 hours
        // and a time stored 10 hours ago, the task sleeps 38 hours more and then downloads without
        // reading the cache again.
        if (auto rest = update_hold_back(stored, std::chrono::system_clock::now(), interval)) {
            KLOG_INFO(kLog, "GeoIP db '{}' is up to date. Next update in {}", tag, format_duration(*rest));
            timer.expires_after(*rest);
            co_await timer.async_wait(asio::use_awaitable);
        }

        KLOG_INFO(kLog, "Starting scheduled GeoIP update for '{}'...", tag);
        auto updated = co_await db->download_and_reload();
        if (!updated.ok()) {
            // A download cut short by shutdown is no failure worth a line.
            if (co_await being_cancelled()) co_return;
            // The whole chain: a fetch error's own message rarely says what went wrong.
            KLOG_ERROR(kLog, "Failed to update GeoIP db '{}': {}", tag, updated.error().one_line());
            continue;
        }
        // The time is stored after a success only, so a failed round leaves the older time in
        // place. If storing fails, the task just goes on.
        if (cache) {
            auto stored_now = cache->set(key, now_unix_secs());
            if (!stored_now.ok())
                KLOG_WARN(kLog, "Failed to persist GeoIP '{}' update timestamp: {}", tag,
                          stored_now.error().one_line());
        }
    }
}

}  // namespace

// ---- MmdbReader ----

MmdbReader::MmdbReader() : db_(std::make_unique<MMDB_s>()) {}

MmdbReader::~MmdbReader() {
    if (db_) MMDB_close(db_.get());
}

Result<std::shared_ptr<const MmdbReader>> MmdbReader::open(const std::string& path) {
    std::shared_ptr<MmdbReader> reader(new MmdbReader());
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, reader->db_.get());
    if (status != MMDB_SUCCESS) {
        // Saved at once, before another call can overwrite errno.
        const int os_error = errno;
        Error error(MMDB_strerror(status));
        // Only these two statuses come from a failed system call, so only here does errno add the
        // system's reason to the library's text.
        if (status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR)
            error = Error::from_os(os_error).context(error.message());
        // A failed open has released what it took: the destructor must not close it again.
        reader->db_.reset();
        reader.reset();
        return error;
    }
    return std::shared_ptr<const MmdbReader>(std::move(reader));
}

// Has three outcomes: an error for data that cannot be read or has the wrong shape, an empty
// optional for an address without an entry or without a code, and otherwise the code as the
// database spells it.
Result<std::optional<std::string>> MmdbReader::country_code(const asio::ip::address& ip) const {
    // Asio builds the system's form of the address; the port is not looked at.
    const asio::ip::tcp::endpoint at(ip, 0);
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s found = MMDB_lookup_sockaddr(db_.get(), at.data(), &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS) return Error(MMDB_strerror(mmdb_error));
    if (!found.found_entry) return std::optional<std::string>{};

    MMDB_entry_data_s data{};
    // The closing nullptr marks the end of the variadic path; without it the call would read past
    // its arguments.
    const int status = MMDB_get_value(&found.entry, &data, "country", "iso_code", nullptr);
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
        // No country member, or one without a code. A record that is no map at all, or a
        // country that is no map, cannot be a country record.
        MMDB_entry_data_s top{};
        // With an empty path the call gives the record itself, which shows whether it is a map at
        // all.
        if (MMDB_get_value(&found.entry, &top, nullptr) != MMDB_SUCCESS || top.type != MMDB_DATA_TYPE_MAP)
            return Error("the record is not a country record");
        MMDB_entry_data_s country{};
        if (MMDB_get_value(&found.entry, &country, "country", nullptr) == MMDB_SUCCESS && country.has_data &&
            country.type != MMDB_DATA_TYPE_MAP)
            return Error("the country member is not a map");
        return std::optional<std::string>{};
    }
    if (status != MMDB_SUCCESS) return Error(MMDB_strerror(status));
    if (!data.has_data) return std::optional<std::string>{};
    if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return Error("the country iso_code is not a string");
    // The library's string has no terminating zero and points into the mapped file, so it is
    // copied by length while the reader is still held.
    return std::optional<std::string>(std::string(data.utf8_string, data.data_size));
}

// ---- GeoipDb ----

Result<std::shared_ptr<GeoipDb>> GeoipDb::create(std::string tag, const config::GeoipDBConfig& cfg) {
    if (cfg.path.empty()) return Error(fmt::format("geoip_db '{}' requires a path", tag));
    Settings s;
    // An interval of zero is not refused here; start_geoip_db_updater declines to run with it.
    s.update_interval = parse_duration(cfg.update_interval.value_or(std::string(kDefaultInterval)));
    if (cfg.cache) {
        // The table name is the same for all databases; update_time_key keeps their entries apart.
        auto built = cache::TieredCache<uint64_t>::create(*cfg.cache, "geoip_db");
        if (!built.ok()) return Error(fmt::format("can not find cache tag: {}", built.error().one_line()));
        s.cache = std::move(built).value();
    }
    KV_TRY_ASSIGN(s.download_outbound, get_outbound(cfg.download_outbound.value_or(std::string(kDefaultServer))));
    s.tag = std::move(tag);
    s.path = cfg.path;
    s.url = cfg.url;
    return std::make_shared<GeoipDb>(std::move(s));
}

// Tries the file and gives the reason it cannot be used, or nullopt when it can. The reader opened
// for the trial is dropped, so load_or_download opens the file again to install it.
std::optional<std::string> GeoipDb::local_file_fault() const {
    if (!exists(s_.path)) return Error::from_os(ENOENT).message();
    auto opened = MmdbReader::open(s_.path);
    if (!opened.ok()) return opened.error().one_line();
    return std::nullopt;
}

asio::awaitable<Result<void>> GeoipDb::load_or_download() {
    auto fault = local_file_fault();
    if (!fault) {
        auto opened = MmdbReader::open(s_.path);
        if (!opened.ok()) co_return opened.error().context("failed to open_mmap");
        install(std::move(opened).value());
        KLOG_INFO(kLog, "Loaded GeoIP db '{}' from {}", s_.tag, s_.path);
        co_return Result<void>{};
    }
    // The reason goes with the message that stops the start, not in a line of its own before it.
    if (!s_.url)
        co_return Error(fmt::format("Local GeoIP db '{}' not found or invalid at {}", s_.tag, s_.path), {*fault});
    if (exists(s_.path)) KLOG_WARN(kLog, "GeoIP db '{}' file '{}' is invalid: {}", s_.tag, s_.path, *fault);
    KLOG_INFO(kLog, "GeoIP db '{}' not found or invalid at {}, downloading from {}", s_.tag, s_.path, *s_.url);
    // Reached only with a URL to download from; without one the function has returned above and
    // the unusable file stays where it is.
    if (exists(s_.path)) co_await remove_ignoring_outcome(s_.path);
    co_return co_await download_and_reload();
}

// Neither the configured path nor the installed reader is touched until the downloaded file has
// been opened successfully, so a bad status, an empty body or a broken file leaves lookups as they
// were.
asio::awaitable<Result<void>> GeoipDb::download_and_reload() {
    if (!s_.url) co_return Error(fmt::format("GeoIP db '{}' has no download url", s_.tag));
    const std::string& url = *s_.url;
    const auto& outbound = s_.download_outbound;
    KLOG_INFO(kLog, "Downloading GeoIP db '{}' from {} via {}", s_.tag, url, outbound->tag());
    KV_CO_TRY_ASSIGN(proxy::FetchResponse answer,
                     co_await proxy::fetch_with_timeout(kDownloadLimit, url, boost::beast::http::verb::get, outbound,
                                                        outbound->dns(), kDownloadRedirects, nullptr));
    if (answer.status < 200 || answer.status > 299)
        co_return Error(fmt::format("HTTP Error downloading GeoIP db '{}': {}", s_.tag, status_text(answer.status)));

    // A fresh name beside "{path}.tmp": the server's bytes never land in a file someone left there.
    auto write = [tmp = fmt::format("{}.tmp", s_.path), &answer] {
        // Runs on the blocking pool while the coroutine waits for it, which keeps the captured
        // reference to answer valid.
        return platform::write_synced_temp(
            tmp, std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
    };
    KV_CO_TRY_ASSIGN(fs::path written, co_await run_blocking(std::move(write)));
    const std::string tmp = written.string();
    if (answer.body.empty()) {
        co_await remove_ignoring_outcome(tmp);
        co_return Error(fmt::format("Downloaded GeoIP db '{}' is empty", s_.tag));
    }
    // The bytes are on disk by now, so the body is freed before the file is mapped.
    answer.body = {};

    KLOG_INFO(kLog, "Verifying downloaded GeoIP db '{}'...", s_.tag);
    auto verified = MmdbReader::open(tmp);
    if (!verified.ok()) {
        co_await remove_ignoring_outcome(tmp);
        co_return Error(fmt::format("Downloaded GeoIP db '{}' is invalid: {}", s_.tag, verified.error().one_line()));
    }

    auto rename = [&tmp, this]() -> Result<void> {
        auto renamed = platform::rename_synced(tmp, s_.path);
        std::error_code ignored;
        // Temporary names are fresh each time, so a file left behind by a failed rename would not
        // be overwritten by the next download.
        if (!renamed.ok()) fs::remove(tmp, ignored);
        return renamed;
    };
    KV_CO_TRY(co_await run_blocking(std::move(rename)));
    KLOG_INFO(kLog, "GeoIP db '{}' updated successfully to {}", s_.tag, s_.path);

    // The file is already replaced at this point. If opening it fails, the reader installed before
    // stays in use, since install is not reached.
    auto reopened = MmdbReader::open(s_.path);
    if (!reopened.ok())
        co_return Error(
            fmt::format("Failed to reload GeoIP db '{}' reader: {}", s_.tag, reopened.error().one_line()));
    install(std::move(reopened).value());
    KLOG_INFO(kLog, "GeoIP db '{}' reader reloaded.", s_.tag);
    co_return Result<void>{};
}

void GeoipDb::install(std::shared_ptr<const MmdbReader> reader) {
    std::shared_ptr<const MmdbReader> replaced;
    {
        std::unique_lock lock(reader_mutex_);
        replaced = std::exchange(reader_, std::move(reader));
    }
    // `replaced` lets go here, outside the lock; lookups still holding it keep it open.
}

std::shared_ptr<const MmdbReader> GeoipDb::reader() const {
    // The copy made under the shared lock is what keeps the mapping open for the caller after the
    // lock is gone, even if install swaps the reader in between.
    std::shared_lock lock(reader_mutex_);
    return reader_;
}

// Tells two cases apart: nullopt means that no reader is installed or the lookup failed, while
// "unknown" means that the lookup worked and found no country.
std::optional<std::string> GeoipDb::lookup_country(const asio::ip::address& ip, const log::LiveSpan* span) const {
    const auto start = std::chrono::steady_clock::now();
    auto current = reader();
    if (!current) return std::nullopt;
    auto code = current->country_code(ip);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!code.ok()) {
        KLOG_SPAN(span, log::Level::Error, kLog, "GeoIP lookup failed for IP {} (took {}): {}", ip.to_string(),
                  format_duration(took), code.error().one_line());
        return std::nullopt;
    }
    std::string result = code.value().value_or("unknown");
    KLOG_SPAN(span, log::Level::Info, kLog, "GeoIP result for {}: {} (cost: {})", ip.to_string(), result,
              format_duration(took));
    return result;
}

// ---- registry, updater, start-up step ----

Result<GeoipDbPtr> get_geoip_db(std::string_view tag) {
    if (auto db = registry().find(tag)) return db;
    return Error(fmt::format("can not find db: {}", tag));
}

void register_geoip_db(std::string tag, GeoipDbPtr db) { registry().insert(std::move(tag), std::move(db)); }

void clear_geoip_dbs() { registry().clear(); }

// Tag, URL and path all take part, so a database with any of them changed finds no stored time and
// counts as due. A missing URL leaves its place empty, as in "tag:geo,url:,path:geo.mmdb".
std::string update_time_key(const GeoipDb& db) {
    return fmt::format("tag:{},url:{},path:{}", db.tag(), db.url().value_or(""), db.path());
}

// Gives the time still to wait, or nullopt when the update is due. Stored at 1,000 s, asked at
// 1,600 s with an interval of 3,600,000 ms, it answers 3,000 s; asked at 4,600 s, the elapsed time
// equals the interval and the update is due.
std::optional<std::chrono::nanoseconds> update_hold_back(std::optional<uint64_t> stored,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::milliseconds interval) {
    using namespace std::chrono;
    if (!stored) return std::nullopt;
    // A time beyond what the clock can hold counts as no time at all.
    constexpr auto kMaxSecs = static_cast<uint64_t>(duration_cast<seconds>(system_clock::duration::max()).count());
    if (*stored > kMaxSecs) return std::nullopt;
    const system_clock::time_point last{duration_cast<system_clock::duration>(seconds(*stored))};
    // A stored time in the future, as after the clock was set back, counts as due. Otherwise the
    // elapsed time would be negative and the wait longer than the interval.
    if (now < last) return std::nullopt;
    const nanoseconds elapsed = duration_cast<nanoseconds>(now - last);
    const nanoseconds limit = clamp_ns(interval);
    if (elapsed >= limit) return std::nullopt;
    return limit - elapsed;
}

void start_geoip_db_updater(const GeoipDbPtr& db) {
    if (!db->url()) return;
    // With zero the timer would fire at once in each round and the task would download without a
    // pause.
    if (db->update_interval() == std::chrono::milliseconds::zero()) {
        KLOG_WARN(kLog, "Invalid update_interval for GeoIP db '{}', updater not started", db->tag());
        return;
    }
    // The key is worked out once here and serves the task for both reading and storing the time.
    spawn_tracked(geoip_db_update_task(update_time_key(*db), db->tag(), db->update_interval(), db, db->cache()));
}

// Takes the databases one after another and stops at the first error; those handled before it stay
// registered, with their updaters running.
asio::awaitable<Result<void>> init_geoip_db_step(const config::Config& config) {
    for (const auto& [tag, entry] : config.router.db) {
        KV_CO_TRY_ASSIGN(GeoipDbPtr db, GeoipDb::create(tag, entry));
        KV_CO_TRY(co_await db->load_or_download());
        // Must stand before the registration, which moves db away.
        if (db->url()) start_geoip_db_updater(db);
        register_geoip_db(tag, std::move(db));
    }
    co_return Result<void>{};
}

}  // namespace korvane::proxy::router
