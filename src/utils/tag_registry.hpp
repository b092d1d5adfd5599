#pragma once
// A table of shared objects by tag, read from any thread while start-up fills it: the outbounds,
// the DNS servers, the GeoIP databases and the GeoIP matchers each keep one. Tags are compared
// exactly and visited in byte order. A replaced or removed entry is let go after the lock is
// released, so its destructor never runs under it.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

template <class T>
class TagRegistry {
public:
    using Ptr = std::shared_ptr<T>;

    // Empty when the tag is not registered.
    Ptr find(std::string_view tag) const {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(tag);
        return it == entries_.end() ? nullptr : it->second;
    }
    // Replaces an entry of the same tag.
    void insert(std::string tag, Ptr entry) {
        Ptr replaced;
        std::unique_lock lock(mutex_);
        replaced = std::exchange(entries_[std::move(tag)], std::move(entry));
    }
    std::vector<std::pair<std::string, Ptr>> entries() const {
        std::shared_lock lock(mutex_);
        return {entries_.begin(), entries_.end()};
    }
    // The entries are let go after the lock: an entry's end may take time, or call back here.
    void clear() {
        std::vector<Ptr> taken;
        std::unique_lock lock(mutex_);
        taken.reserve(entries_.size());
        for (auto& entry : entries_) taken.push_back(std::move(entry.second));
        entries_.clear();
        lock.unlock();
    }

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, Ptr, std::less<>> entries_;
};

}  // namespace korvane
