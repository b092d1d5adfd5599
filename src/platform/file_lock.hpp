#pragma once
// An exclusive advisory lock on a whole file, held for the lifetime of the object.

#include <filesystem>
#include <optional>

#include "utils/error.hpp"

namespace korvane::platform {

class FileLock {
public:
    // Opens `path` (creating it when missing) and takes the lock without waiting.
    // Answers nullopt when another holder (any process, or another handle here) has it.
    static Result<std::optional<FileLock>> try_exclusive(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace korvane::platform
