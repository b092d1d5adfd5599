#pragma once
// A hash map shared by many tasks: the keys are spread over shards, each with its own lock, so
// tasks that touch different keys rarely wait for each other. Every operation takes one shard
// lock at a time and never calls back into the map while holding it.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
public:
    static constexpr std::size_t kShards = 16;

    std::optional<V> get(const K& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    bool contains(const K& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        return s.map.contains(key);
    }

    // Inserts or replaces.
    void insert(K key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        s.map.insert_or_assign(std::move(key), std::move(value));
    }

    // Leaves an existing entry alone; true when the value went in.
    bool insert_if_absent(K key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        return s.map.try_emplace(std::move(key), std::move(value)).second;
    }

    std::optional<V> remove(const K& key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }

    // Removes the entry only when `pred(value)` holds for the value standing there now.
    template <class Pred>
    bool remove_if(const K& key, Pred pred) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end() || !pred(std::as_const(it->second))) return false;
        s.map.erase(it);
        return true;
    }

    // Under the entry's lock: `update(value&)` on an existing entry, else inserts `make()`.
    template <class Make, class Update>
    void upsert(const K& key, Make make, Update update) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it != s.map.end())
            update(it->second);
        else
            s.map.emplace(key, make());
    }

    // Visits every entry, one shard lock at a time; `fn(key, value)` answers false to stop.
    template <class Fn>
    void visit(Fn fn) const {
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& [k, v] : s.map)
                if (!fn(k, v)) return;
        }
    }

    std::vector<std::pair<K, V>> snapshot() const {
        std::vector<std::pair<K, V>> out;
        visit([&](const K& k, const V& v) {
            out.emplace_back(k, v);
            return true;
        });
        return out;
    }

    // Takes every entry out; an insert racing with it lands either in the answer or in the map.
    std::vector<std::pair<K, V>> drain() {
        std::vector<std::pair<K, V>> out;
        for (Shard& s : shards_) {
            std::unordered_map<K, V, Hash> taken;
            {
                std::unique_lock lock(s.mutex);
                taken.swap(s.map);
            }
            for (auto& [k, v] : taken) out.emplace_back(k, std::move(v));
        }
        return out;
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<K, V, Hash> map;
    };

    Shard& shard(const K& key) { return shards_[index(key)]; }
    const Shard& shard(const K& key) const { return shards_[index(key)]; }
    // Mixes the hash so that hashes differing only in high bits still spread.
    static std::size_t index(const K& key) {
        std::size_t h = Hash{}(key);
        h ^= h >> 17;
        h *= 0x9E3779B97F4A7C15ull;
        return (h >> 32) % kShards;
    }

    std::array<Shard, kShards> shards_;
};

}  // namespace korvane
