#pragma once
// Writing a whole file and forcing it to stable storage before it is used in place of another.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace korvane::platform {

enum class FileAccess {
    Shared,     // readable by everyone, as files usually are
    OwnerOnly,  // readable and writable by the owner alone, also when the file was there before
};

// Which file a name led to when it was looked at.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Rewrites the existing file at `path` in place (one that cannot be replaced, as a file that is
// a mount point): truncated, written, synced. Only when `path` is no link and still the regular
// file `expected`; owner and mode stay. On failure whatever was written stays on disk.
Result<void> rewrite_in_place(const std::filesystem::path& path, std::string_view bytes,
                              const FileIdentity& expected);

// Writes `bytes` to a file of a fresh name beside `path` (its name and a random suffix), made
// with O_EXCL: whatever a name in that directory is (a link, a file someone left), it is never
// followed or reused. Gives the new file's path; on failure nothing of it stays.
Result<std::filesystem::path> write_synced_temp(const std::filesystem::path& path, std::string_view bytes,
                                                FileAccess access = FileAccess::Shared);

// Whether `name` is a file name write_synced_temp gives for `path` (beside it).
bool is_synced_temp_of(const std::filesystem::path& path, std::string_view name);

// Renames `from` over `to` and syncs the directory, so the new name survives a crash.
Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvane::platform
