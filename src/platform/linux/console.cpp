#include "platform/console.hpp"

#include <cerrno>

#include <unistd.h>

namespace korvane::platform {

Result<std::size_t> write_stdout(std::string_view bytes) {
    for (;;) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::from_os(errno);
    }
}

}  // namespace korvane::platform
