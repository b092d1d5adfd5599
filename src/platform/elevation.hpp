#pragma once
// Administrator rights: the check, and the relaunch of this executable with them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace korvane::platform {

// Linux: the effective user is root.
bool is_elevated();

// The process's arguments after the program name, empty ones included.
std::vector<std::string> current_args();

// The running executable's full path.
Result<std::filesystem::path> current_exe_path();

struct ElevationOptions {
    bool show_window = true;
};

struct ElevationError {
    enum class Kind { Io, Platform, CancelledByUser };

    Kind kind = Kind::Platform;
    std::string detail;  // the I/O error's or the platform's text

    static ElevationError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static ElevationError platform(std::string text) { return {Kind::Platform, std::move(text)}; }
    static ElevationError cancelled_by_user() { return {Kind::CancelledByUser, {}}; }

    // The text printed after "Failed to elevate privileges: ".
    std::string display() const;
};

// Runs `path` with `args` with administrator rights, waits for it and ends this process with
// its exit code. Returns only on failure.
[[nodiscard]] ElevationError run_elevated(const std::string& path, const std::vector<std::string>& args,
                                          const ElevationOptions& options);

// Starts `path` with `args` (stdio inherited) and waits for it: its exit code, or 128 plus
// the signal that ended it.
Result<int> run_and_wait(const std::string& path, const std::vector<std::string>& args);

enum class Authoriser { Pkexec, Sudo };

// The command (program first) through which `authoriser_path` runs `path` with `args` as root
// in `dir` (or wherever the authoriser starts it, when absent). Every argument stays one argv
// element: nothing is parsed by a shell.
std::vector<std::string> relaunch_command(Authoriser kind, const std::string& authoriser_path,
                                          const std::optional<std::string>& dir, const std::string& path,
                                          const std::vector<std::string>& args);

// Runs the relaunch command through `authoriser_path` in the current directory and waits: the
// elevated instance's exit code, or why no elevated instance ran.
std::variant<int, ElevationError> relaunch_through(Authoriser kind, const std::string& authoriser_path,
                                                   const std::string& path, const std::vector<std::string>& args);

// The arguments after the program name in a NUL-separated command line (/proc/PID/cmdline).
std::vector<std::string> split_cmdline(std::string_view raw);

// One Windows command-line text for `args` that the C runtime splits back into the same list.
std::string quote_windows_args(const std::vector<std::string>& args);

}  // namespace korvane::platform
