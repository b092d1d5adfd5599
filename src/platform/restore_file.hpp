#pragma once
// What korvane must give back to the system (the DNS servers it replaced, the user's proxy
// settings), kept on disk while the change lasts: a run that ends without giving it back (kill -9,
// a crash, a lost power) leaves the file, and the next start puts the settings back from it first.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace korvane::platform {

// The file's name, in the directory of the configuration file.
inline constexpr std::string_view kRestoreFileName = "korvane-restore.json";

// One JSON object, an entry per kind of change ("resolv_conf", "resolvectl", "system_proxy").
// Every change of it is written beside the file, synced and renamed over it before the call
// returns; the file goes once the last entry is forgotten.
class RestoreFile {
public:
    explicit RestoreFile(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    // Records `entry` under `key`, replacing the one there. Fails when the file cannot be
    // written: the caller then leaves the system as it is.
    Result<void> record(std::string_view key, nlohmann::json entry);
    // Drops `key` (what it named has been given back).
    Result<void> forget(std::string_view key);
    // What the file holds now: none when there is no file.
    Result<std::optional<nlohmann::json>> read() const;
    // Deletes the file and what this process recorded.
    Result<void> remove();

private:
    Result<void> store();

    std::filesystem::path path_;
    std::mutex mutex_;
    nlohmann::json entries_ = nlohmann::json::object();
};

// The process's file, set at start once the configuration is known (an empty path: none);
// without one (unit tests) record_restore and forget_restore do nothing.
void set_restore_file(std::filesystem::path path);
RestoreFile* restore_file();
Result<void> record_restore(std::string_view key, nlohmann::json entry);
void forget_restore(std::string_view key);

// Bytes that need not be UTF-8 (a resolv.conf) as JSON text, and back.
std::string bytes_to_hex(std::string_view bytes);
std::optional<std::string> bytes_from_hex(std::string_view hex);

// Puts back what a previous run left in the process's file, logging each setting it gave back,
// then deletes the file. A setting that cannot be given back is an error and the file stays.
Result<void> replay_restore_file();

}  // namespace korvane::platform
