/*
 * Reads a file into a string, or tells at which stage (metadata, open or read) it failed and with
 * which errno.
 */
#include "platform/read_whole_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {

std::variant<std::string, FileFailure> read_whole_file(const std::filesystem::path& path) {
    struct stat st {};
    // Asked before opening, so a missing file is reported as a Metadata failure, not an Open one.
    if (::stat(path.c_str(), &st) != 0) return FileFailure{FileStage::Metadata, errno};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileFailure{FileStage::Open, errno};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Opening a directory for reading succeeds on Linux; refuse it here like other systems do.
    if (::fstat(fd, &st) != 0) return FileFailure{FileStage::Open, errno};
    if (S_ISDIR(st.st_mode)) return FileFailure{FileStage::Open, EISDIR};

    std::string content;
    // The size is only a hint: files under /proc report 0, and a file may grow, so the loop reads
    // until the end.
    if (S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read so far is dropped; the caller gets no partial content.
            return FileFailure{FileStage::Read, errno};
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    return content;
}

}  // namespace korvane::platform
