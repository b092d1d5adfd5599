#pragma once
// Writing a whole file and forcing it to stable storage before it is used in place of another.

#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace korvane::platform {

// Creates `path` (truncating a file already there), writes every byte, syncs and closes it.
// On failure whatever was written stays on disk.
Result<void> write_synced_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvane::platform
