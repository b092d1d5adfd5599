/*
 * Tries the absolute entries of the colon-separated search path from left to right and returns the
 * first candidate that passes the file test, or nothing once the entries run out.
 */
#include "platform/linux/path_lookup.hpp"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace korvane::platform {

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // Directories usually carry an execute bit too, so the access test alone would accept one.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_in_path(std::string_view name) {
    const char* env = std::getenv("PATH");
    std::string_view dirs = env ? env : "/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        if (dir.starts_with('/')) {
            std::string candidate = fmt::format("{}/{}", dir, name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace korvane::platform
