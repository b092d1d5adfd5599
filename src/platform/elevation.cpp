#include "platform/elevation.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/path_lookup.hpp"
#include "utils/shutdown.hpp"

extern char** environ;

namespace korvane::platform {

namespace {

// pkexec's own exits: the user dismissed the prompt, or no authorization was obtained.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// pkexec starts its program in a directory of its own; this puts the caller's back. The
// directory and the command come in as positional parameters, never as shell text.
constexpr std::string_view kChdirScript = R"(cd -- "$1" || exit 1; shift; exec "$@")";

std::optional<std::string> current_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec || dir.empty()) return std::nullopt;
    return dir.string();
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

std::vector<std::string> split_cmdline(std::string_view raw) {
    // Every argument ends with a NUL, so an empty one is a NUL of its own.
    std::vector<std::string> args;
    bool program = true;
    while (!raw.empty()) {
        auto end = raw.find('\0');
        if (!program) args.emplace_back(raw.substr(0, end));
        program = false;
        if (end == std::string_view::npos) break;
        raw.remove_prefix(end + 1);
    }
    return args;
}

std::vector<std::string> current_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return split_cmdline(raw);
}

Result<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::from_code(ec);
    return path;
}

std::string ElevationError::display() const {
    switch (kind) {
        case Kind::Io: return fmt::format("IO error: {}", detail);
        case Kind::Platform: return fmt::format("Platform error: {}", detail);
        case Kind::CancelledByUser: break;
    }
    return "Elevation cancelled by user";
}

Result<int> run_and_wait(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return Error::from_os(rc);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error::from_os(errno).context("Failed to wait for child process");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

std::vector<std::string> relaunch_command(Authoriser kind, const std::string& authoriser_path,
                                          const std::optional<std::string>& dir, const std::string& path,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> cmd{authoriser_path};
    if (kind == Authoriser::Sudo) {
        // sudo keeps the current directory itself.
        cmd.emplace_back("--");
    } else if (dir) {
        cmd.insert(cmd.end(), {"/bin/sh", "-c", std::string(kChdirScript), "korvane", *dir});
    }
    cmd.push_back(path);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

std::variant<int, ElevationError> relaunch_through(Authoriser kind, const std::string& authoriser_path,
                                                   const std::string& path, const std::vector<std::string>& args) {
    auto cmd = relaunch_command(kind, authoriser_path, current_dir(), path, args);
    auto code = run_and_wait(cmd[0], {cmd.begin() + 1, cmd.end()});
    if (!code) return ElevationError::platform(fmt::format("Failed to start {}: {}", cmd[0], code.error().one_line()));
    // sudo's own failures exit 1 as the command itself may, so only pkexec's exits are told apart.
    if (kind == Authoriser::Pkexec && *code == kPkexecDismissed) return ElevationError::cancelled_by_user();
    if (kind == Authoriser::Pkexec && *code == kPkexecNotAuthorized)
        return ElevationError::platform(
            fmt::format("pkexec did not obtain authorization (exit code {})", kPkexecNotAuthorized));
    return *code;
}

ElevationError run_elevated(const std::string& path, const std::vector<std::string>& args,
                            const ElevationOptions& options) {
    // A console relaunch has no window of its own: show_window changes nothing here.
    (void)options;
    if (is_elevated()) {
        auto code = run_and_wait(path, args);
        if (!code) return ElevationError::io(code.error().one_line());
        exit_now(*code);
    }

    Authoriser kind = Authoriser::Pkexec;
    auto authoriser = find_in_path("pkexec");
    if (!authoriser) {
        kind = Authoriser::Sudo;
        authoriser = find_in_path("sudo");
    }
    if (!authoriser) return ElevationError::platform("neither pkexec nor sudo was found");

    auto outcome = relaunch_through(kind, *authoriser, path, args);
    if (auto* error = std::get_if<ElevationError>(&outcome)) return std::move(*error);
    exit_now(std::get<int>(outcome));
}

std::string quote_windows_args(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i > 0) out += ' ';
        // An empty argument needs its quotes too, or it vanishes between the spaces.
        if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
            out += arg;
            continue;
        }
        out += '"';
        size_t backslashes = 0;
        for (char ch : arg) {
            if (ch == '\\') {
                ++backslashes;
                continue;
            }
            if (ch == '"') {
                out.append(2 * backslashes + 1, '\\');
            } else {
                out.append(backslashes, '\\');
            }
            backslashes = 0;
            out += ch;
        }
        // Doubled, so the closing quote stays a delimiter.
        out.append(2 * backslashes, '\\');
        out += '"';
    }
    return out;
}

}  // namespace korvane::platform
