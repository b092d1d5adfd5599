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

#include "platform/file_lock.hpp"
#include "utils/error.hpp"

namespace korvane::platform {

// The file of the configuration file `config`: beside the file itself (links resolved), named
// after it, so that two configurations in one directory never share one and two paths to one
// configuration never have two.
std::filesystem::path restore_file_for(const std::filesystem::path& config);

// One JSON object, an entry per kind of change ("resolv_conf", "resolvectl", "routes",
// "system_proxy"). Every change of it is written to a fresh file beside it, synced and renamed
// over it before the call returns; the file goes once the last entry is forgotten.
class RestoreFile {
public:
    explicit RestoreFile(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    // Takes the file for this run, until the object goes (or the process ends, however it ends):
    // a lock on the file beside it ("{path}.lock"). Fails, changing nothing, when another run
    // holds it. A lock that cannot be had for another reason (a directory this user may not
    // write) is no failure here: then every record fails, and a file found is not replayed.
    Result<void> claim();

    // Records `entry` under `key`, replacing the one there. Fails when the file cannot be
    // written: the caller then leaves the system as it is.
    Result<void> record(std::string_view key, nlohmann::json entry);
    // Drops `key` (what it named has been given back).
    Result<void> forget(std::string_view key);
    // What the file holds now: none when there is no file. Only a regular file of this user that
    // nobody else may write is read (never one through a link): anything else is refused.
    Result<std::optional<nlohmann::json>> read() const;
    // Deletes the file and what this process recorded.
    Result<void> remove();
    // Deletes the lock file of a claim held, leaving the lock: for a process that ends now
    // without unwinding (the system drops the lock then).
    void remove_lock_file();
    // Why the file may not be used (set by a claim that got no lock), or none.
    const std::optional<Error>& unusable() const { return unusable_; }

private:
    Result<void> store();

    std::filesystem::path path_;
    std::mutex mutex_;
    nlohmann::json entries_ = nlohmann::json::object();
    std::optional<FileLock> lock_;
    std::optional<Error> unusable_;
};

// The process's file, set at start once the configuration is known (an empty path: none, and the
// claim of the one before goes); without one (unit tests) record_restore and forget_restore do
// nothing.
void set_restore_file(std::filesystem::path path);
RestoreFile* restore_file();
Result<void> record_restore(std::string_view key, nlohmann::json entry);
void forget_restore(std::string_view key);

// Bytes that need not be UTF-8 (a resolv.conf) as JSON text, and back.
std::string bytes_to_hex(std::string_view bytes);
std::optional<std::string> bytes_from_hex(std::string_view hex);

// Claims the process's file, then puts back what a previous run left in it, logging each
// setting it gave back, and deletes it. Every entry is checked before anything is given back: a
// file with one entry korvane would not have written is refused whole. A refused file, or a
// setting that cannot be given back, is an error and the file stays.
Result<void> replay_restore_file();

}  // namespace korvane::platform
