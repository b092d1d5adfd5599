#pragma once
// Named caches: text keys to values in an in-memory LRU layer and a table of a database
// file, either layer optional, as the cache's configuration entry says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/value_codec.hpp"
#include "config/config.hpp"
#include "utils/error.hpp"

namespace korvane::cache {

// Which layer answered a read.
enum class CacheLayer { Memory, Disk };
// "Memory" or "Disk".
std::string_view to_string(CacheLayer layer);

template <class V>
struct CacheHit {
    V value;
    CacheLayer layer;
};

// Records every cache entry of the configuration by tag, for the caches built later.
Result<void> init_cache(const config::Config& config);

namespace detail {
template <class V>
struct Layers;
}

// Plain values: u64 or text. Shared by reference counting and usable from any thread;
// a disk access blocks the caller.
template <class V>
class TieredCache {
public:
    // Builds the cache of `tag`'s configuration over `table`. A tag with no configuration
    // ends the process; a store error is returned as it is.
    static Result<std::shared_ptr<TieredCache>> create(std::string_view tag, std::string table);
    ~TieredCache();

    Result<std::optional<CacheHit<V>>> get(std::string_view key);
    Result<void> set(std::string_view key, V value);

private:
    explicit TieredCache(std::unique_ptr<detail::Layers<V>> layers);
    std::unique_ptr<detail::Layers<V>> layers_;
};

// Values with an absolute expiry: a bool or a list of IP addresses. A read that meets an
// expired entry removes it from both layers and answers none.
template <class T>
class CacheWithExpire {
public:
    static Result<std::shared_ptr<CacheWithExpire>> create(std::string_view tag, std::string table);
    ~CacheWithExpire();

    Result<std::optional<CacheHit<ExpiringValue<T>>>> get(std::string_view key);
    Result<void> set(std::string_view key, T value, uint64_t ttl_secs);

private:
    explicit CacheWithExpire(std::unique_ptr<detail::Layers<ExpiringValue<T>>> layers);
    std::unique_ptr<detail::Layers<ExpiringValue<T>>> layers_;
};

extern template class TieredCache<uint64_t>;
extern template class TieredCache<std::string>;
extern template class CacheWithExpire<bool>;
extern template class CacheWithExpire<IpList>;

}  // namespace korvane::cache
