#include "platform/fresh_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/write_synced_file.hpp"

namespace korvane::platform {

Result<void> replace_with_fresh_file(const std::filesystem::path& path, std::string_view bytes) {
    std::string name = path.native() + ".XXXXXX";
    // mkstemp opens with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error::from_os(errno);
    auto fail = [&name](int err) {
        ::unlink(name.c_str());
        return Error::from_os(err);
    };
    auto close_and_fail = [&fail, fd](int err) {
        ::close(fd);
        return fail(err);
    };
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_and_fail(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return close_and_fail(errno);
    if (::close(fd) != 0) return fail(errno);
    auto renamed = rename_synced(name, path);
    if (!renamed.ok()) ::unlink(name.c_str());
    return renamed;
}

}  // namespace korvane::platform
