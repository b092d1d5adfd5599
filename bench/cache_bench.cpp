// Get/set throughput of a cache's memory layer and of its disk layer, in one short run.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "cache/disk_store.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::cache::TieredCache;
using Clock = std::chrono::steady_clock;

// Times the same two operations, set and get, against two caches built by one helper: one with
// memory entries and no path, the other with a memory size of zero and a database file in a fresh
// temporary directory. main wraps each operation in a lambda that takes a running index, and the
// timing loop calls it from one or more threads until the phase is over. The sets run before the
// gets on each cache, so that the reads find stored keys. The handles, the disk stores and the
// directory are then released in that order.
constexpr auto kPhase = std::chrono::milliseconds(400);
constexpr size_t kKeys = 10000;

std::vector<std::string> make_keys() {
    std::vector<std::string> keys;
    for (size_t i = 0; i < kKeys; ++i) keys.push_back("example-" + std::to_string(i) + ".com");
    return keys;
}

// Runs `op(i)` on `threads` threads for one phase; answers operations per second.
double measure(unsigned threads, const std::function<bool(size_t)>& op) {
    std::atomic<size_t> total{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            size_t done = 0;
            // The offset spreads the threads over the key range: thread 1 begins at operation 7919
            // * 64 = 506816, which is key 6816 after the modulo, while thread 0 begins at key 0.
            for (size_t i = t * 7919; Clock::now() - start < kPhase; ++i) {
                // The clock is read once per 64 operations, so its cost hardly weighs on a fast
                // memory get. A phase may overrun by the batch in progress.
                for (int batch = 0; batch < 64; ++batch, ++done)
                    if (!op(i * 64 + batch)) failed = true;
            }
            // Each thread counts locally and adds once at the end, which keeps a contended atomic
            // out of the timed loop.
            total += done;
        });
    }
    for (auto& th : pool) th.join();
    if (failed) std::fprintf(stderr, "an operation failed\n");
    // The time is taken after the joins, so operations done past the phase limit are divided by
    // the time they really took.
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<TieredCache<std::string>> cache_for(const std::string& tag, uint64_t memory,
                                                    std::optional<std::string> path) {
    korvane::config::Config cfg;
    korvane::config::CacheConfig entry;
    entry.memory_size = memory;
    entry.path = std::move(path);
    // The entry is stored under the same tag that create() is given below.
    cfg.cache.emplace(tag, entry);
    (void)korvane::cache::init_cache(cfg);
    auto r = TieredCache<std::string>::create(tag, "bench");
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().one_line().c_str());
        std::exit(1);
    }
    return r.value();
}

}  // namespace

int main() {
    // mkdtemp overwrites the X characters in place, so the string must be writable, and dir is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const auto keys = make_keys();
    const std::string value = "203.0.113.7";
    // Stays within 2 to 4 threads: 16 cores give 4, and a hardware_concurrency() of 0, meaning
    // unknown, gives 2.
    const unsigned readers = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));

    auto memory = cache_for("bench-memory", kKeys, std::nullopt);
    auto disk = cache_for("bench-disk", 0, (dir / "bench.db").string());

    auto set_on = [&](auto& cache) { return [&](size_t i) { return cache->set(keys[i % kKeys], value).ok(); }; };
    auto get_on = [&](auto& cache) { return [&](size_t i) { return cache->get(keys[i % kKeys]).ok(); }; };

    const double mem_set = measure(1, set_on(memory));
    const double mem_get = measure(1, get_on(memory));
    const double disk_set = measure(1, set_on(disk));
    const double disk_get = measure(1, get_on(disk));
    const double disk_get_n = measure(readers, get_on(disk));

    std::printf("%-28s %14s\n", "operation", "ops/s");
    std::printf("%-28s %14.0f\n", "memory set", mem_set);
    std::printf("%-28s %14.0f\n", "memory get", mem_get);
    std::printf("%-28s %14.0f\n", "disk set (one commit each)", disk_set);
    std::printf("%-28s %14.0f\n", "disk get", disk_get);
    std::printf("%-28s %14.0f  (%u threads)\n", "disk get, concurrent", disk_get_n, readers);
    std::printf("ratio memory/disk: set %.1fx, get %.1fx; concurrent/single disk get %.2fx\n", mem_set / disk_set,
                mem_get / disk_get, disk_get_n / disk_get);

    // Both handles go before the stores are closed, and the stores before their directory is
    // deleted.
    memory.reset();
    disk.reset();
    korvane::cache::close_disk_stores();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
