#include "platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

extern char** environ;

namespace korvane::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

class FdReader final : public PipeReader {
public:
    FdReader(const asio::any_io_executor& ex, int fd) : stream_(ex, fd) {}

    asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
        boost::system::error_code ec;
        size_t n = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return size_t{0};
        if (ec) co_return Error::from_code(ec);
        co_return n;
    }

private:
    asio::posix::stream_descriptor stream_;
};

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

ExitStatus status_of(int wstatus) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
    return s;
}

}  // namespace

std::string ExitStatus::display() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        const char* name = sigabbrev_np(*signal);
        return name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
    }
    return "exit status: unknown";
}

Result<ChildProcess::Spawned> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                  const fs::path& dir, const asio::any_io_executor& ex) {
    Pipe out, err;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_os(errno);
    out.read = fds[0], out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_os(errno);
    err.read = fds[0], err.write = fds[1];

    // The child changes directory before it runs the program, so a relative path is made
    // absolute against ours first.
    std::string path = program;
    bool search = program.find('/') == std::string::npos;
    if (!search && !fs::path(program).is_absolute()) {
        std::error_code ec;
        auto abs = fs::absolute(program, ec);
        if (!ec) path = abs.string();
    }
    if (program.empty()) return Error::from_os(ENOENT);

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // The child starts with default signal handling, whatever this process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = search ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                    : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error::from_os(rc);

    ::close(out.write), out.write = -1;
    ::close(err.write), err.write = -1;
    Spawned spawned{ChildProcess(pid), nullptr, nullptr};
    spawned.stdout_reader = std::make_unique<FdReader>(ex, out.read);
    out.read = -1;
    spawned.stderr_reader = std::make_unique<FdReader>(ex, err.read);
    err.read = -1;
    return spawned;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), signalled_(other.signalled_), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        signalled_ = other.signalled_;
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (pid_ < 0 || status_) return;
    if (!signalled_) ::kill(pid_, SIGKILL);
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == 0) {
        // Not gone yet: a thread of its own reaps it, so no zombie stays behind.
        std::thread([pid = pid_] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    pid_ = -1;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return status_;
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r < 0) return Error::from_os(errno);
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = status_of(wstatus);
    return status_;
}

Result<void> ChildProcess::terminate() {
    if (status_) return {};
    signalled_ = true;
    if (::kill(pid_, SIGTERM) != 0) return Error::from_os(errno);
    return {};
}

Result<void> ChildProcess::kill() {
    if (status_) return {};
    signalled_ = true;
    if (::kill(pid_, SIGKILL) != 0) return Error::from_os(errno);
    return {};
}

}  // namespace korvane::platform
