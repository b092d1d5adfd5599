#pragma once
// An exclusive advisory lock on a whole file, held for the lifetime of the object. The system
// drops it when the process ends, however it ends.

#include <filesystem>
#include <optional>

#include "utils/error.hpp"

namespace korvane::platform {

class FileLock {
public:
    // Opens `path` (creating it owner-only when missing, never through a link) and takes the
    // lock without waiting.
    // Answers nullopt when another holder (any process, or another handle here) has it.
    static Result<std::optional<FileLock>> try_exclusive(const std::filesystem::path& path);
    // The same for a lock file of this process's own that goes with the lock: made owner-only,
    // never through a link, and deleted while still held, so that a later taker never holds a
    // file that is no longer at `path`.
    static Result<std::optional<FileLock>> try_exclusive_removed_after(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    FileLock(int fd, std::filesystem::path removed) : fd_(fd), removed_(std::move(removed)) {}
    void release();

    int fd_ = -1;
    std::filesystem::path removed_;  // empty: the file stays
};

}  // namespace korvane::platform
