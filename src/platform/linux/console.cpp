/*
 * Writes to standard output without stdio buffering and tells whether both output streams lead to
 * one file.
 */
#include "platform/console.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {

Result<std::size_t> write_stdout(std::string_view bytes) {
    for (;;) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        // Can be fewer bytes than were given; sending the rest is left to the caller.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::from_os(errno);
    }
}

bool stdout_is_stderr() {
    struct stat out {}, err {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
    // Device and inode together identify a file, so this holds after `2>&1`.
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

}  // namespace korvane::platform
