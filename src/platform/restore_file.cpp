#include "platform/restore_file.hpp"

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/interface_dns.hpp"
#include "platform/restore_entry.hpp"
#include "platform/system_proxy.hpp"
#include "platform/tun_routing.hpp"
#include "platform/write_synced_file.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"

namespace korvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvane::platform::restore";
constexpr std::string_view kSuffix = ".korvane-restore.json";

std::unique_ptr<RestoreFile> g_file;

fs::path lock_path(const fs::path& file) {
    fs::path p = file;
    p += ".lock";
    return p;
}

// The file's bytes, when it is one this process could have written: a regular file (not a link,
// a pipe or a device) of this user that nobody else may change. None when there is no file.
Result<std::optional<std::string>> read_own_file(const fs::path& path) {
    // O_NONBLOCK: opening a pipe someone put there must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return Error("it is a link, not a file korvane wrote");
        return Error::from_os(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_os(errno);
    if (!S_ISREG(st.st_mode)) return Error("it is not a regular file");
    if (st.st_uid != ::geteuid())
        return Error(fmt::format("it belongs to user {}, not to this one ({})", st.st_uid, ::geteuid()));
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error("others than its owner may write it");
    std::string content;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_os(errno);
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(content));
}

// The files this user left of writes of `file` that a kill cut short (regular files of the
// temporary names write_synced_temp gives): their bytes, a resolv.conf's among them, are of no
// use to anyone.
void remove_leftovers(const fs::path& file) {
    const fs::path dir = file.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (!is_synced_temp_of(file, it->path().filename().string()) || ::lstat(it->path().c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlink(it->path().c_str()) == 0)
            KLOG_INFO(kLog, "Removed {}, left by a run that ended while writing {}", it->path().string(), file.string());
    }
}

}  // namespace

fs::path restore_file_for(const fs::path& config) {
    // Every path to one file (a link, "..", another working directory) names the same restore
    // file and lock: otherwise a start by another path finds neither and takes our own settings
    // for the user's. What is missing of the path stays as given.
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(config, ec), ec);
    if (ec || real.empty()) real = config;
    fs::path p = real.parent_path() / real.filename();
    p += kSuffix;
    return p;
}

Result<void> RestoreFile::claim() {
    std::lock_guard lock(mutex_);
    if (lock_) return {};
    auto taken = FileLock::try_exclusive_removed_after(lock_path(path_));
    if (!taken) {
        unusable_ = std::move(taken).error().context(fmt::format("Failed to lock {}", lock_path(path_).string()));
        KLOG_DEBUG(kLog, "{}", unusable_->one_line());
        return {};
    }
    if (!*taken) {
        Error held(fmt::format("another korvane run holds {}; stop it first", path_.string()));
        // That run has changed the system: nothing of it may be touched. One that has not (yet)
        // leaves this one free to start as long as it changes nothing either: every record fails.
        std::error_code ec;
        if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found) return held;
        KLOG_DEBUG(kLog, "{}", held.one_line());
        unusable_ = std::move(held);
        return {};
    }
    lock_ = std::move(**taken);
    unusable_.reset();
    // Only the holder of the lock may: another run's write would be in one of them now.
    remove_leftovers(path_);
    return {};
}

Result<void> RestoreFile::record(std::string_view key, nlohmann::json entry) {
    std::lock_guard lock(mutex_);
    entries_[std::string(key)] = std::move(entry);
    return store();
}

Result<void> RestoreFile::forget(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (!entries_.contains(std::string(key))) return {};
    entries_.erase(std::string(key));
    return store();
}

Result<void> RestoreFile::store() {
    auto fail = [&](Error e) { return std::move(e).context(fmt::format("Failed to write {}", path_.string())); };
    if (unusable_) return fail(*unusable_);
    if (entries_.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(Error::from_os(errno));
        return {};
    }
    auto tmp = write_synced_temp(path_, entries_.dump(2) + "\n", FileAccess::OwnerOnly);
    if (!tmp) return fail(std::move(tmp).error());
    if (auto r = rename_synced(*tmp, path_); !r) {
        ::unlink(tmp->c_str());
        return fail(r.error());
    }
    return {};
}

Result<std::optional<nlohmann::json>> RestoreFile::read() const {
    auto bytes = read_own_file(path_);
    if (!bytes) return std::move(bytes).error().context(fmt::format("Refusing to read {}", path_.string()));
    if (!*bytes) return std::optional<nlohmann::json>();
    auto parsed = nlohmann::json::parse(**bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Error(fmt::format("{} is not a restore file korvane wrote", path_.string()));
    return std::optional<nlohmann::json>(std::move(parsed));
}

Result<void> RestoreFile::remove() {
    std::lock_guard lock(mutex_);
    entries_ = nlohmann::json::object();
    return store();
}

void RestoreFile::remove_lock_file() {
    // No mutex: the process is ending, maybe from a thread that holds it.
    if (lock_) ::unlink(lock_path(path_).c_str());
}

void set_restore_file(fs::path path) {
    if (path.empty()) {
        set_exit_hook(nullptr);
        g_file.reset();
        return;
    }
    g_file = std::make_unique<RestoreFile>(std::move(path));
    // A fatal end (a failed inbound, a missing router) skips every destructor; its lock file
    // would stay beside the configuration for good. What the run changed stays in the file.
    set_exit_hook([] {
        if (g_file) g_file->remove_lock_file();
    });
}

RestoreFile* restore_file() { return g_file.get(); }

Result<void> record_restore(std::string_view key, nlohmann::json entry) {
    if (!g_file) return {};
    return g_file->record(key, std::move(entry));
}

void forget_restore(std::string_view key) {
    if (!g_file) return;
    // The setting is back; a file that still names it is replayed once more at the next start,
    // which finds nothing left to change.
    if (auto r = g_file->forget(key); !r) KLOG_ERROR(kLog, "{}", r.error().one_line());
}

std::string bytes_to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::optional<std::string> bytes_from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

Result<void> replay_restore_file() {
    if (!g_file) return {};
    KV_TRY(g_file->claim());
    const std::string where = g_file->path().string();
    auto fail = [&](Error e) { return std::move(e).context(fmt::format("Failed to restore the settings left in {} (put them back by hand, then delete the file)", where)); };
    auto found = g_file->read();
    if (!found) return fail(found.error());
    if (!*found) return {};
    // Without the lock the file may be a live run's own.
    if (const auto& why = g_file->unusable()) return fail(*why);
    // Nothing is given back before every entry is known to be one korvane writes.
    std::vector<RestoreEntryReplay> replays;
    auto read_entry = [](const std::string& key, const nlohmann::json& entry) -> Result<RestoreEntryReplay> {
        if (key == "resolv_conf" || key == "resolvectl") return read_dns_entry(key, entry);
        if (key == "routes") return read_routes_entry(entry);
        if (key == "system_proxy") return system_proxy_switch().read_entry(entry);
        return Error(fmt::format("it holds an entry korvane does not know: {}", key));
    };
    for (const auto& [key, entry] : found->value().items()) {
        auto r = read_entry(key, entry);
        if (!r) return fail(r.error());
        replays.push_back(std::move(r).value());
    }
    KLOG_WARN(kLog, "Found {}: a previous run ended without giving the system its settings back; restoring them first",
              where);
    bool changed = false;
    for (const auto& replay : replays) {
        auto r = replay();
        if (!r) return fail(r.error());
        changed = changed || *r;
    }
    if (auto r = g_file->remove(); !r) return fail(r.error());
    if (changed)
        KLOG_INFO(kLog, "Restored the settings a previous run left changed; {} removed", where);
    else
        KLOG_INFO(kLog, "Nothing a previous run changed needed giving back; {} removed", where);
    return {};
}

}  // namespace korvane::platform
