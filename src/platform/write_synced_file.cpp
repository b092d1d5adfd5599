#include "platform/write_synced_file.hpp"

#include <cctype>
#include <cerrno>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {

namespace {

// Writes every byte to `fd`, syncs and closes it, whatever happens.
Result<void> write_synced_fd(int fd, std::string_view bytes, FileAccess access) {
    auto fail = [fd] {
        const int err = errno;
        ::close(fd);
        return Error::from_os(err);
    };
    // A file that was there before keeps its mode through O_CREAT; narrow it before any byte lands.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) return fail();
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

}  // namespace

Result<void> rewrite_in_place(const std::filesystem::path& path, std::string_view bytes,
                              const FileIdentity& expected) {
    // Neither created nor truncated before it is known to be the file that was looked at.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat named {};
        if (err == ELOOP || (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)))
            return Error(fmt::format("{} has become a symbolic link", path.string()));
        return Error::from_os(err);
    }
    auto fail = [fd](Error e) {
        ::close(fd);
        return e;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_os(errno));
    if (!S_ISREG(st.st_mode) || st.st_dev != expected.device || st.st_ino != expected.inode)
        return fail(Error(fmt::format("{} is no longer the file that was read", path.string())));
    if (::ftruncate(fd, 0) != 0) return fail(Error::from_os(errno));
    return write_synced_fd(fd, bytes, FileAccess::Shared);
}

namespace {

constexpr std::string_view kTempInfix = ".tmp.";
constexpr std::string_view kTempPattern = "XXXXXX";

}  // namespace

bool is_synced_temp_of(const std::filesystem::path& path, std::string_view name) {
    const std::string base = path.filename().string();
    if (name.size() != base.size() + kTempInfix.size() + kTempPattern.size() || !name.starts_with(base) ||
        name.substr(base.size(), kTempInfix.size()) != kTempInfix)
        return false;
    // mkostemp fills the pattern with letters and digits.
    for (char c : name.substr(base.size() + kTempInfix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

Result<std::filesystem::path> write_synced_temp(const std::filesystem::path& path, std::string_view bytes,
                                                FileAccess access) {
    std::string name = path.string();
    name += kTempInfix;
    name += kTempPattern;
    // mkostemp creates the file 0600 with O_CREAT | O_EXCL.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error::from_os(errno);
    if (access == FileAccess::Shared && ::fchmod(fd, 0644) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return Error::from_os(err);
    }
    if (auto w = write_synced_fd(fd, bytes, access); !w) {
        ::unlink(name.c_str());
        return std::move(w).error();
    }
    return std::filesystem::path(std::move(name));
}

Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::from_os(errno);
    std::filesystem::path dir = to.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename is done; a directory that cannot be synced only loses the crash guarantee.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

}  // namespace korvane::platform
