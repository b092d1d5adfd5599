#pragma once
// Files that hold what the user did (a log, a cache database) and stay where they are: opened
// by name again and again, so they cannot be replaced whole as a fresh file is.

#include <cstdio>
#include <filesystem>

#include "utils/error.hpp"

namespace korvane::platform {

// Opens `path` for appending, creating it readable and writable by this user alone. Never
// follows a link at `path`; refuses (ErrorKind::refused) a link, anything but a regular file or
// a character device (a log to /dev/null), a file of another user, and one with other names. An existing file that
// others may read is narrowed to its owner first.
Result<std::FILE*> open_private_append(const std::filesystem::path& path);

// The same checks for a file a library opens by name itself: `path` is created owner-only when
// missing, narrowed when others may read it, and refused as above (a character device too).
Result<void> prepare_private_file(const std::filesystem::path& path);

}  // namespace korvane::platform
