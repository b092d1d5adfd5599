#pragma once
// Writing a whole file and forcing it to stable storage before it is used in place of another.

#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace korvane::platform {

enum class FileAccess {
    Shared,     // readable by everyone, as files usually are
    OwnerOnly,  // readable and writable by the owner alone, also when the file was there before
};

// Creates `path` (truncating a file already there), writes every byte, syncs and closes it.
// On failure whatever was written stays on disk.
Result<void> write_synced_file(const std::filesystem::path& path, std::string_view bytes,
                               FileAccess access = FileAccess::Shared);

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
