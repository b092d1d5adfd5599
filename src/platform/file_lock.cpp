#include "platform/file_lock.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {

namespace {

// Opens `path` and takes its lock without waiting: the descriptor, -1 when another holder has it.
Result<int> open_locked(const std::filesystem::path& path, int flags, mode_t mode) {
    // Close-on-exec: a child process must not inherit, and so keep, the lock.
    const int fd = ::open(path.c_str(), flags | O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return Error::from_os(errno);
    // flock, not fcntl: fcntl locks belong to the process and would be dropped when any
    // other descriptor of the file closes, and the database library uses them itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    return Error::from_os(err);
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_exclusive(const std::filesystem::path& path) {
    KV_TRY_ASSIGN(int fd, open_locked(path, O_NOFOLLOW, 0600));
    if (fd < 0) return std::optional<FileLock>{};
    return std::optional<FileLock>(FileLock(fd, {}));
}

Result<std::optional<FileLock>> FileLock::try_exclusive_removed_after(const std::filesystem::path& path) {
    // A holder deletes the file before it lets go: whoever opened it before then and takes the
    // lock after holds a file nobody else finds, and must open the one at the path now. Each
    // round needs another process to end in between, so a few rounds settle it.
    for (int round = 0; round < 8; ++round) {
        KV_TRY_ASSIGN(int fd, open_locked(path, O_NOFOLLOW, 0600));
        if (fd < 0) return std::optional<FileLock>{};
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0) {
            const int err = errno;
            ::close(fd);
            return Error::from_os(err);
        }
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return std::optional<FileLock>(FileLock(fd, path));
        ::close(fd);
    }
    return Error::from_os(EAGAIN);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), removed_(std::move(other.removed_)) {
    other.removed_.clear();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        removed_ = std::move(other.removed_);
        other.removed_.clear();
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ < 0) return;
    if (!removed_.empty()) ::unlink(removed_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace korvane::platform
