#include "platform/restore_file.hpp"

#include <cerrno>
#include <memory>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/interface_dns.hpp"
#include "platform/read_whole_file.hpp"
#include "platform/system_proxy.hpp"
#include "platform/tun_routing.hpp"
#include "platform/write_synced_file.hpp"
#include "utils/log.hpp"

namespace korvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvane::platform::restore";

std::unique_ptr<RestoreFile> g_file;

}  // namespace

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
    if (entries_.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(Error::from_os(errno));
        return {};
    }
    fs::path tmp = path_;
    tmp += ".tmp";
    if (auto w = write_synced_file(tmp, entries_.dump(2) + "\n", FileAccess::OwnerOnly); !w) return fail(w.error());
    if (auto r = rename_synced(tmp, path_); !r) {
        ::unlink(tmp.c_str());
        return fail(r.error());
    }
    return {};
}

Result<std::optional<nlohmann::json>> RestoreFile::read() const {
    auto r = read_whole_file(path_);
    if (auto* f = std::get_if<FileFailure>(&r)) {
        if (f->os_error == ENOENT) return std::optional<nlohmann::json>();
        return Error::from_os(f->os_error).context(fmt::format("Failed to read {}", path_.string()));
    }
    auto parsed = nlohmann::json::parse(std::get<std::string>(r), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Error(fmt::format("{} is not a restore file korvane wrote", path_.string()));
    return std::optional<nlohmann::json>(std::move(parsed));
}

Result<void> RestoreFile::remove() {
    std::lock_guard lock(mutex_);
    entries_ = nlohmann::json::object();
    return store();
}

void set_restore_file(fs::path path) {
    if (path.empty())
        g_file.reset();
    else
        g_file = std::make_unique<RestoreFile>(std::move(path));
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
    const std::string where = g_file->path().string();
    auto fail = [&](Error e) { return std::move(e).context(fmt::format("Failed to restore the settings left in {} (put them back by hand, then delete the file)", where)); };
    auto found = g_file->read();
    if (!found) return fail(found.error());
    if (!*found) return {};
    KLOG_WARN(kLog, "Found {}: a previous run ended without giving the system its settings back; restoring them first",
              where);
    for (const auto& [key, entry] : found->value().items()) {
        Result<void> r;
        if (key == "resolv_conf" || key == "resolvectl")
            r = replay_dns_entry(key, entry);
        else if (key == "routes")
            r = replay_routes_entry(entry);
        else if (key == "system_proxy")
            r = system_proxy_switch().replay(entry);
        else
            r = Error(fmt::format("it holds an entry korvane does not know: {}", key));
        if (!r) return fail(r.error());
    }
    if (auto r = g_file->remove(); !r) return fail(r.error());
    KLOG_INFO(kLog, "Restored the settings a previous run left changed; {} removed", where);
    return {};
}

}  // namespace korvane::platform
