#include "platform/file_lock.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {

namespace {

// The lock of `fd` without waiting: true when taken, false when another holder has it.
Result<bool> lock_now(int fd) {
    // flock, not fcntl: fcntl locks belong to the process and would be dropped when any
    // other descriptor of the file closes, and the database library uses them itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return Error::from_os(errno);
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_exclusive(const std::filesystem::path& path) {
    // Close-on-exec: a child process must not inherit, and so keep, the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error::from_os(errno);
    auto locked = lock_now(fd);
    if (!locked || !*locked) {
        ::close(fd);
        if (!locked) return std::move(locked).error();
        return std::optional<FileLock>{};
    }
    return std::optional<FileLock>(FileLock(fd, {}));
}

Result<std::optional<FileLock>> FileLock::try_exclusive_removed_after(const std::filesystem::path& path) {
    // A holder deletes the file before it lets go: whoever opened it before then and takes the
    // lock after holds a file nobody else finds, and must open the one at the path now. Each
    // round needs another process to end in between, so a few rounds settle it.
    for (int round = 0; round < 8; ++round) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return Error::from_os(errno);
        auto locked = lock_now(fd);
        if (!locked || !*locked) {
            ::close(fd);
            if (!locked) return std::move(locked).error();
            return std::optional<FileLock>{};
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0) {
            int err = errno;
            ::close(fd);
            return Error::from_os(err);
        }
        bool same = ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
        if (same) return std::optional<FileLock>(FileLock(fd, path));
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
