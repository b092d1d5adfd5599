#pragma once
// A file that no one else could have prepared: made under a name nobody chose, then put in place.

#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace korvane::platform {

// Writes `bytes` to a file of its own beside `path` (readable and writable by the owner alone,
// created exclusively under a random name, so no planted link or file is ever opened), syncs
// it and renames it over `path`. A link or file already at `path` is replaced, never followed.
Result<void> replace_with_fresh_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvane::platform
