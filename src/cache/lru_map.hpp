#pragma once
// A bounded map that drops its least recently used entry to make room. Not thread-safe.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace korvane::cache {

template <class V>
class LruMap {
public:
    explicit LruMap(uint64_t capacity) : capacity_(capacity) {}

    // A hit becomes the most recently used entry.
    V* get(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    void put(std::string_view key, V value) {
        if (V* existing = get(key)) {
            *existing = std::move(value);
            return;
        }
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(std::string(key), std::move(value));
        // The index keys view the list's own strings, which never move.
        index_.emplace(order_.front().first, order_.begin());
    }

    void erase(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        auto node = it->second;
        index_.erase(it);
        order_.erase(node);
    }

    size_t size() const { return index_.size(); }

private:
    using Order = std::list<std::pair<std::string, V>>;
    uint64_t capacity_;
    Order order_;  // most recently used first
    std::unordered_map<std::string_view, typename Order::iterator> index_;
};

}  // namespace korvane::cache
