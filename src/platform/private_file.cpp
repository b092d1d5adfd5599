#include "platform/private_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace korvane::platform {

namespace {

Error refused(const std::filesystem::path& path, std::string_view why) {
    return Error(ErrorKind::refused, fmt::format("{} {}; korvane writes no file of its own there", path.string(), why));
}

// An open descriptor of `path`, checked; the caller owns it.
Result<int> open_private(const std::filesystem::path& path, int flags, bool allow_device) {
    // O_NONBLOCK: a pipe left at the name must not hold the open until a reader comes.
    const int fd = ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        // The kernel's guard of shared sticky directories answers EACCES for what another user
        // left there, before O_NOFOLLOW is looked at: the name itself tells.
        struct stat named {};
        const bool seen = ::lstat(path.c_str(), &named) == 0;
        if (err == ELOOP || (seen && S_ISLNK(named.st_mode))) return refused(path, "is a symbolic link");
        if (err == ENXIO || (seen && S_ISFIFO(named.st_mode))) return refused(path, "is a pipe");
        if (seen && S_ISREG(named.st_mode) && named.st_uid != ::geteuid())
            return refused(path, fmt::format("belongs to user {}, not to this one ({})", named.st_uid, ::geteuid()));
        return Error::from_os(err);
    }
    auto fail = [fd](Error e) {
        ::close(fd);
        return e;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_os(errno));
    if (S_ISCHR(st.st_mode) && allow_device) return fd;
    if (!S_ISREG(st.st_mode)) return fail(refused(path, "is not a regular file"));
    // Another name of someone else's file, which its owner let this one reach.
    if (st.st_nlink > 1) return fail(refused(path, "has other names (hard links)"));
    if (st.st_uid != ::geteuid())
        return fail(refused(path, fmt::format("belongs to user {}, not to this one ({})", st.st_uid, ::geteuid())));
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) return fail(Error::from_os(errno));
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return fail(Error::from_os(errno));
    return fd;
}

}  // namespace

Result<std::FILE*> open_private_append(const std::filesystem::path& path) {
    KV_TRY_ASSIGN(int fd, open_private(path, O_WRONLY | O_APPEND, true));
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) {
        const int err = errno;
        ::close(fd);
        return Error::from_os(err);
    }
    return f;
}

Result<void> prepare_private_file(const std::filesystem::path& path) {
    KV_TRY_ASSIGN(int fd, open_private(path, O_RDWR, false));
    ::close(fd);
    return {};
}

}  // namespace korvane::platform
