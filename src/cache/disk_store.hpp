#pragma once
// The persistent layer of the caches: one SQLite database file per distinct path, one
// table per cache table name, values as their compact JSON text.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "utils/error.hpp"

namespace korvane::cache {

// One open database file, shared by every cache that names it. Any number of threads
// may call it at once: reads run side by side, writes one at a time. Each operation is
// one transaction and blocks the calling thread until it is done.
class DiskStore {
public:
    struct Impl;
    explicit DiskStore(std::unique_ptr<Impl> impl);
    ~DiskStore();
    DiskStore(const DiskStore&) = delete;
    DiskStore& operator=(const DiskStore&) = delete;

    // The canonical path of the file.
    const std::filesystem::path& path() const;

    // V is one of the cached value types (u64, text, ExpiringValue of bool or of IpList).
    // A table never written reads as a miss; a stored text that does not decode as V is
    // a corrupted-value error and stays in place.
    template <class V>
    Result<std::optional<V>> get(std::string_view table, std::string_view key);
    template <class V>
    Result<void> set(std::string_view table, std::string_view key, const V& value);
    // Answers the removed value; one that does not decode as V is left in place.
    template <class V>
    Result<std::optional<V>> remove(std::string_view table, std::string_view key);

private:
    std::unique_ptr<Impl> impl_;
};

// The store for a configured path; every spelling of one file gives the same store. The
// first open of a file runs on a thread of its own and is given 3 seconds. A file that
// another process holds is refused at once.
Result<std::shared_ptr<DiskStore>> open_disk_store(std::string_view path);

// Drops the process-wide table of open stores; a file closes once no cache holds it.
void close_disk_stores();

}  // namespace korvane::cache
