#include "platform/write_synced_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace korvane::platform {

Result<void> write_synced_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::from_os(errno);
    auto fail = [fd] {
        const int err = errno;
        ::close(fd);
        return Error::from_os(err);
    };
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return fail();
    if (::close(fd) != 0) return Error::from_os(errno);
    return {};
}

}  // namespace korvane::platform
