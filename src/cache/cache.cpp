/*
 * Provides two-layer caches, an in-memory LRU over an optional disk store, with or without an
 * expiry per entry. init_cache checks the tags that the configuration refers to and fills a
 * process-wide table; it must run before a cache is created, since creation looks its tag up
 * there. Both public templates pass their reads and writes to the same Layers type, and the
 * expiring one wraps each value with its end time first.
 */
#include "cache/cache.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "cache/disk_store.hpp"
#include "cache/lru_map.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"
#include "utils/text.hpp"

namespace korvane::cache {

namespace {

constexpr std::string_view kLog = "korvane::cache";

// CACHE_CONFIGS: the configured caches by tag, filled once at start-up.
struct ConfigTable {
    std::mutex mutex;
    // The transparent comparator lets config_of search with a string_view without building a
    // string.
    std::map<std::string, config::CacheConfig, std::less<>> configs;
};

ConfigTable& cache_configs() {
    static ConfigTable table;
    return table;
}

// Returns a copy, so the caller holds neither the lock nor a reference into the table. An unknown
// tag is fatal: nothing is returned after the log call, which must not come back.
config::CacheConfig config_of(std::string_view tag) {
    {
        auto& t = cache_configs();
        std::lock_guard g(t.mutex);
        if (auto it = t.configs.find(tag); it != t.configs.end()) return it->second;
    }
    KLOG_FATAL(kLog, "can not find cache config for tag: {}", tag);
}

// Seconds since the Unix epoch, or nullopt while the clock reads before it.
std::optional<uint64_t> unix_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to uint64_t would become a huge time and make every entry look
    // expired.
    if (since.count() < 0) return std::nullopt;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string_view to_string(CacheLayer layer) { return layer == CacheLayer::Memory ? "Memory" : "Disk"; }

// All checks run before the table is touched, so a failed call registers nothing. The error
// carries the key's path, for example dns.servers.local.cache for a server tagged local.
Result<void> init_cache(const config::Config& config) {
    // A cache named by nothing configured would end the process when its user is built: said
    // here instead, with the key that names it.
    auto check = [&](const std::optional<std::string>& tag, std::string_view path) -> Result<void> {
        // A user that names no cache passes.
        if (!tag || config.cache.contains(*tag)) return {};
        return Error(fmt::format("can not find cache config for tag: {}", *tag)).context(std::string(path));
    };
    for (const auto& [tag, dns] : config.dns.servers) KV_TRY(check(dns.cache, fmt::format("dns.servers.{}.cache", tag)));
    for (const auto& [tag, out] : config.outbounds.servers) {
        // The type is compared in lower case, so URLTest counts as urltest. For other outbound
        // types the cache key is not checked.
        const std::string type = ascii_lower(out.type);
        if (type == "selector" || type == "urltest")
            KV_TRY(check(out.cache, fmt::format("outbounds.servers.{}.cache", tag)));
    }
    for (const auto& [tag, db] : config.router.db) KV_TRY(check(db.cache, fmt::format("router.db.{}.cache", tag)));
    for (const auto& [tag, geoip] : config.router.geoip)
        KV_TRY(check(geoip.cache, fmt::format("router.geoip.{}.cache", tag)));
    auto& t = cache_configs();
    std::lock_guard g(t.mutex);
    // A repeated call replaces entries with the same tag and keeps the rest.
    for (const auto& [tag, entry] : config.cache) t.configs.insert_or_assign(tag, entry);
    return {};
}

namespace detail {

// The two layers of one cache. The memory mutex is held for one map operation, never
// across a disk access: two concurrent misses may both read the disk, the later insert wins.
template <class V>
struct Layers {
    struct Memory {
        explicit Memory(uint64_t capacity) : lru(capacity) {}
        std::mutex mutex;
        LruMap<V> lru;
    };

    std::string table;
    // Null when memory_size is 0; reads then go straight to the disk and writes skip this layer.
    std::unique_ptr<Memory> memory;
    // Null when the configuration has no path. With both layers null the cache still works, but
    // each lookup misses and each store succeeds without keeping anything.
    std::shared_ptr<DiskStore> disk;

    static Result<std::unique_ptr<Layers>> build(std::string_view tag, std::string table) {
        const config::CacheConfig cfg = config_of(tag);
        auto layers = std::make_unique<Layers>();
        if (cfg.path) {
            // The table name separates entries within the disk store, so it is required only with
            // a path; a memory-only cache may leave it empty.
            if (table.empty()) return Error("cache table name is empty");
            KV_TRY_ASSIGN(layers->disk, open_disk_store(*cfg.path));
        }
        if (cfg.memory_size > 0) layers->memory = std::make_unique<Memory>(cfg.memory_size);
        layers->table = std::move(table);
        return layers;
    }

    std::optional<V> memory_get(std::string_view key) {
        if (!memory) return std::nullopt;
        std::lock_guard g(memory->mutex);
        // The value is copied while the lock is held, because another thread's put or erase could
        // invalidate the pointer.
        if (V* v = memory->lru.get(key)) return *v;
        return std::nullopt;
    }

    void memory_put(std::string_view key, const V& value) {
        if (!memory) return;
        std::lock_guard g(memory->mutex);
        memory->lru.put(key, value);
    }

    // Memory first; a disk hit is copied into memory.
    Result<std::optional<CacheHit<V>>> lookup(std::string_view key) {
        using Hit = std::optional<CacheHit<V>>;
        if (auto v = memory_get(key)) return Hit(CacheHit<V>{std::move(*v), CacheLayer::Memory});
        if (!disk) return Hit();
        // A failed disk read is returned as an error, not as a miss, so callers can tell the two
        // apart.
        KV_TRY_ASSIGN(std::optional<V> found, disk->get<V>(table, key));
        if (!found) return Hit();
        memory_put(key, *found);
        return Hit(CacheHit<V>{std::move(*found), CacheLayer::Disk});
    }

    // The memory layer keeps the new value even when the disk write fails.
    Result<void> store(std::string_view key, const V& value) {
        memory_put(key, value);
        if (disk) return disk->set<V>(table, key, value);
        return {};
    }

    // Memory goes first, so when the disk removal fails the error is returned with the memory
    // entry already gone. The lock ends before the disk is touched.
    Result<void> remove(std::string_view key) {
        if (memory) {
            std::lock_guard g(memory->mutex);
            memory->lru.erase(key);
        }
        if (disk) KV_TRY(disk->remove<V>(table, key));
        return {};
    }
};

}  // namespace detail

template <class V>
Result<std::shared_ptr<TieredCache<V>>> TieredCache<V>::create(std::string_view tag, std::string table) {
    KV_TRY_ASSIGN(auto layers, detail::Layers<V>::build(tag, std::move(table)));
    return std::shared_ptr<TieredCache>(new TieredCache(std::move(layers)));
}

template <class V>
TieredCache<V>::TieredCache(std::unique_ptr<detail::Layers<V>> layers) : layers_(std::move(layers)) {}
// Defined here, where Layers is a complete type, as the unique_ptr needs that to delete it.
template <class V>
TieredCache<V>::~TieredCache() = default;

template <class V>
Result<std::optional<CacheHit<V>>> TieredCache<V>::get(std::string_view key) {
    return layers_->lookup(key);
}

template <class V>
Result<void> TieredCache<V>::set(std::string_view key, V value) {
    return layers_->store(key, value);
}

template <class T>
Result<std::shared_ptr<CacheWithExpire<T>>> CacheWithExpire<T>::create(std::string_view tag, std::string table) {
    KV_TRY_ASSIGN(auto layers, detail::Layers<ExpiringValue<T>>::build(tag, std::move(table)));
    return std::shared_ptr<CacheWithExpire>(new CacheWithExpire(std::move(layers)));
}

template <class T>
CacheWithExpire<T>::CacheWithExpire(std::unique_ptr<detail::Layers<ExpiringValue<T>>> layers)
    : layers_(std::move(layers)) {}
template <class T>
CacheWithExpire<T>::~CacheWithExpire() = default;

// An entry is valid strictly before its expiry. Stored at 1000 with a ttl of 60 it expires at
// 1060: a get at 1059 returns it, one at 1060 removes it from both layers and reports a miss. If
// that removal fails, the caller gets the error instead of the miss.
template <class T>
Result<std::optional<CacheHit<ExpiringValue<T>>>> CacheWithExpire<T>::get(std::string_view key) {
    // Read once, before anything else; a clock before the epoch counts as 0.
    const uint64_t now = unix_secs().value_or(0);
    KV_TRY_ASSIGN(auto hit, layers_->lookup(key));
    if (!hit || now < hit->value.expiry) return hit;
    KV_TRY(layers_->remove(key));
    return std::optional<CacheHit<ExpiringValue<T>>>();
}

// Stores the absolute end time rather than the ttl, so an entry read back from disk after a
// restart still ends when it should. With a ttl of 0 the expiry equals the present second, and a
// get from then on drops the entry.
template <class T>
Result<void> CacheWithExpire<T>::set(std::string_view key, T value, uint64_t ttl_secs) {
    std::optional<uint64_t> now = unix_secs();
    if (!now)
        KLOG_ERROR(kLog, "System clock error in CacheWithExpire::set: {}", "the clock reads before the Unix epoch");
    // With an unreadable clock the time counts as 0 and the expiry is just the ttl: the value is
    // kept, but counts as expired once the clock is right again.
    return layers_->store(key, ExpiringValue<T>{std::move(value), now.value_or(0) + ttl_secs});
}

// The member templates are defined in this source file, so other files can link only against the
// value types listed here; a new one needs its own line.
template class TieredCache<uint64_t>;
template class TieredCache<std::string>;
template class CacheWithExpire<bool>;
template class CacheWithExpire<IpList>;

}  // namespace korvane::cache
