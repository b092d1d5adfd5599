/*
 * Decides whether a program can be run without an account other than root or the effective user
 * being able to swap it. A bare name is first looked up on PATH, any other path is made absolute,
 * and the result is walked from the root one name at a time. Each directory, link and final file
 * met on the way is tested for owner and, links aside, for write bits; the first objection ends
 * the walk as an error that names the path.
 */
#include "platform/program_path.hpp"

#include <cerrno>
#include <deque>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/path_lookup.hpp"

namespace korvane::platform {

namespace fs = std::filesystem;

namespace {

// As the kernel counts links on one path.
constexpr int kMaxLinks = 40;

std::string os_reason(int err) { return Error::from_os(err).message(); }

// Why another account could change `path`, or the empty text when none can.
std::string changeable_by_others(const std::string& path, const struct stat& st) {
    const bool dir = S_ISDIR(st.st_mode);
    const std::string what = fmt::format("{} {}", dir ? "the directory" : "the file", path);
    // Ownership comes before the mode bits because an owner can grant itself write access at any
    // time, whatever the mode says now.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return fmt::format("{} belongs to another account (uid {})", what, st.st_uid);
    // In a sticky directory only the entry's owner, the directory's owner or root may rename or
    // remove an entry, so /tmp with mode 1777 passes here while a plain 0777 directory does not.
    if (dir && (st.st_mode & S_ISVTX)) return {};
    if (st.st_mode & S_IWOTH) return fmt::format("{} is writable by others", what);
    if (st.st_mode & S_IWGRP) return fmt::format("{} is writable by its group (gid {})", what, st.st_gid);
    return {};
}

std::deque<std::string> components(const fs::path& p) {
    std::deque<std::string> out;
    for (const auto& part : p.relative_path()) {
        if (!part.empty()) out.push_back(part.string());
    }
    return out;
}

// Walks the path one name at a time, following links as the kernel does, and checks each
// directory it passes and the file it ends at.
Result<void> check_walk(const fs::path& absolute) {
    struct stat st {};
    if (::lstat("/", &st) != 0) return Error(os_reason(errno));
    if (auto why = changeable_by_others("/", st); !why.empty()) return Error(why);
    fs::path at = "/";
    // Names still to be walked; a link puts the names of its target in front, so the loop ends
    // only when the links met are resolved too.
    std::deque<std::string> left = components(absolute);
    int links = 0;
    while (!left.empty()) {
        std::string name = std::move(left.front());
        left.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        fs::path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) return Error(fmt::format("{}: {}", next.string(), os_reason(errno)));
        if (S_ISLNK(st.st_mode)) {
            // A link's own mode bits mean nothing on Linux, so only its owner is tested.
            if (st.st_uid != 0 && st.st_uid != ::geteuid())
                return Error(fmt::format("the link {} belongs to another account (uid {})", next.string(), st.st_uid));
            if (++links > kMaxLinks) return Error(os_reason(ELOOP));
            // Some links, such as those in /proc, report size 0 and get 257 bytes instead.
            // readlink writes no terminator, hence the resize to the count it returned.
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
            ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0) return Error(fmt::format("{}: {}", next.string(), os_reason(errno)));
            target.resize(static_cast<size_t>(n));
            fs::path to(target);
            auto more = components(to);
            // A relative target goes on from the directory that holds the link, since `at` has not
            // moved: /usr/bin/x pointing to ../lib/y walks to /usr, /usr/lib and /usr/lib/y. An
            // absolute target starts over at the root, which was tested before the loop.
            left.insert(left.begin(), more.begin(), more.end());
            if (to.is_absolute()) at = "/";
            continue;
        }
        // Without this, a file followed by ".." would be walked as if it were a directory.
        if (!left.empty() && !S_ISDIR(st.st_mode))
            return Error(fmt::format("{}: {}", next.string(), os_reason(ENOTDIR)));
        if (auto why = changeable_by_others(next.string(), st); !why.empty()) return Error(why);
        at = std::move(next);
    }
    // `st` still describes the last name looked up, or the root when the path had no names.
    if (S_ISDIR(st.st_mode)) return Error(fmt::format("{} is a directory, not a program", at.string()));
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", at.string()));
    if (::faccessat(AT_FDCWD, at.c_str(), X_OK, AT_EACCESS) != 0)
        return Error(fmt::format("{} is not executable", at.string()));
    return {};
}

}  // namespace

Result<std::string> check_trusted_program(const std::string& program) {
    if (program.empty()) return Error("no path given");
    fs::path file;
    std::string run = program;
    if (program.find('/') == std::string::npos) {
        auto found = find_in_path(program);
        if (!found) return Error("no executable file of that name on PATH");
        file = std::move(*found);
    } else {
        std::error_code ec;
        file = fs::absolute(program, ec);
        if (ec) return Error(ec.message());
    }
    if (!file.is_absolute()) {
        std::error_code ec;
        file = fs::absolute(file, ec);
        if (ec) return Error(ec.message());
    }
    // A bare name is answered with the path that was checked, so a second PATH search cannot pick
    // another file; a path with a slash is returned as the caller wrote it.
    if (program.find('/') == std::string::npos) run = file.string();
    auto checked = check_walk(file);
    if (!checked.ok()) return std::move(checked).error();
    return run;
}

}  // namespace korvane::platform
