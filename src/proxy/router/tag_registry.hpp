#pragma once
// A process-wide table of shared objects by tag. A replaced or cleared entry is let go after
// the lock is released, so its destructor never runs under it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvane::proxy::router {

template <class T>
class TagRegistry {
public:
    // Empty when the tag is not registered.
    std::shared_ptr<T> get(std::string_view tag) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(tag);
        return it == entries_.end() ? nullptr : it->second;
    }
    void insert(std::string tag, std::shared_ptr<T> entry) {
        std::shared_ptr<T> replaced;
        std::lock_guard lock(mutex_);
        replaced = std::exchange(entries_[std::move(tag)], std::move(entry));
    }
    void clear() {
        std::map<std::string, std::shared_ptr<T>, std::less<>> taken;
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<T>, std::less<>> entries_;
};

}  // namespace korvane::proxy::router
