/*
 * Swaps the nameserver lines of a resolver configuration file and can undo the swap later. An
 * override resolves links, reads the old text, builds the new one, lets the caller see both and
 * only then writes. The resulting change is what a restore needs: it compares the file with the
 * text written and puts the old text back only on an exact match. Both directions write through
 * the same replacement step, which prefers a rename and falls back to rewriting the file.
 */
#include "platform/linux/resolv_conf.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/read_whole_file.hpp"
#include "platform/write_synced_file.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace korvane::platform::resolv_conf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvane::platform::dns";

bool is_nameserver_line(std::string_view line) {
    line = trim_ascii_space(line);
    constexpr std::string_view kKey = "nameserver";
    // The keyword must end here or be followed by a blank or tab, so "nameservers" does not count
    // while a bare "nameserver" does.
    return line.starts_with(kKey) && (line.size() == kKey.size() || line[kKey.size()] == ' ' ||
                                      line[kKey.size()] == '\t');
}

// Whether `path` is the root of a mount (a bind-mounted file); none when the system cannot tell.
std::optional<bool> is_mount_root(const fs::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &stx) != 0) return std::nullopt;
    // A kernel that does not know the attribute leaves its mask bit clear; the zero in the
    // attributes then says nothing.
    if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) return std::nullopt;
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Result<void> write_in_place(const fs::path& path, std::string_view bytes, const struct stat& st) {
    // The device and inode from the caller's stat go along, so the rewrite is tied to the file
    // that was examined.
    return rewrite_in_place(path, bytes, FileIdentity{st.st_dev, st.st_ino})
        .context(fmt::format("Failed to write {}", path.string()));
}

}  // namespace

Result<std::string> read_all(const fs::path& path) {
    auto r = read_whole_file(path);
    if (auto* f = std::get_if<FileFailure>(&r))
        return Error::from_os(f->os_error).context(fmt::format("Failed to read {}", path.string()));
    return std::get<std::string>(std::move(r));
}

std::string with_nameservers(std::string_view text, const std::vector<boost::asio::ip::address>& servers) {
    std::string servers_text;
    for (const auto& s : servers) servers_text += fmt::format("nameserver {}\n", s.to_string());
    std::string out;
    bool placed = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (is_nameserver_line(line)) {
            if (!std::exchange(placed, true)) out += servers_text;
            continue;
        }
        out += line;
        // A last line without LF gains one, which keeps servers appended after the loop from
        // running into it.
        out += '\n';
    }
    if (!placed) out += servers_text;
    return out;
}

Result<void> replace_contents(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::from_os(errno).context(fmt::format("Failed to read {}", path.string()));
    // An unknown answer counts as no mount root: the rename is tried, and its error code decides
    // below.
    if (is_mount_root(path).value_or(false)) return write_in_place(path, bytes, st);

    auto written = write_synced_temp(path, bytes);
    if (!written) return std::move(written).error().context(fmt::format("Failed to write beside {}", path.string()));
    const fs::path tmp = std::move(written).value();
    auto cleanup = [&] { ::unlink(tmp.c_str()); };
    // Readers of the resolver configuration expect the owner and mode it had.
    if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0 || ::chown(tmp.c_str(), st.st_uid, st.st_gid) != 0) {
        // Saved first, because the unlink in the cleanup may overwrite errno.
        int err = errno;
        cleanup();
        return Error::from_os(err).context(fmt::format("Failed to write {}", tmp.string()));
    }
    // After a successful rename the temporary name is gone, so this path needs no cleanup.
    if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
    int err = errno;
    cleanup();
    // A kernel that does not tell mount roots apart answers the rename over one with EBUSY.
    if (err == EBUSY) return write_in_place(path, bytes, st);
    return Error::from_os(err).context(fmt::format("Failed to replace {}", path.string()));
}

Result<Change> override_servers(const fs::path& link, const std::vector<boost::asio::ip::address>& servers,
                                const std::function<Result<void>(const Change&)>& before_write) {
    std::error_code ec;
    // A link (to a file some resolver manager writes) stays a link; its file gets the change.
    fs::path path = fs::canonical(link, ec);
    if (ec) return Error::from_code(ec).context(fmt::format("Failed to read {}", link.string()));
    KV_TRY_ASSIGN(std::string before, read_all(path));
    // Must be built before the next statement moves `before` away.
    std::string written = with_nameservers(before, servers);
    Change change{std::move(path), std::move(before), std::move(written)};
    // This runs while the file still has its old content, so a caller can record the change before
    // there is anything to undo.
    if (before_write) KV_TRY(before_write(change));
    KV_TRY(replace_contents(change.path, change.written));
    return change;
}

Result<bool> restore(const Change& change) {
    KV_TRY_ASSIGN(std::string now, read_all(change.path));
    // The comparison covers the whole text, so an edit to any line, not just a nameserver, keeps
    // the file as it is now.
    if (now != change.written) {
        KLOG_WARN(kLog, "{} was rewritten by another program; its servers stay", change.path.string());
        return false;
    }
    KV_TRY(replace_contents(change.path, change.before));
    return true;
}

}  // namespace korvane::platform::resolv_conf
