/*
 * Runs a program as a child process and hands its stdout and stderr back as asynchronous readers.
 * spawn prepares everything that allocates, then forks; the child resets its signals, attaches its
 * output and tries the candidate paths, while a third pipe tells the parent whether the exec
 * worked. The object then holds the pid until try_wait has collected the exit status, after which
 * no signal is sent, since the system may give the number to another process. An object dropped
 * before that kills the child, unless it was already signalled, and sees to its reaping.
 */
#include "platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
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
    // The stream takes over the descriptor and closes it on destruction, so the caller must give
    // up its own copy.
    FdReader(const asio::any_io_executor& ex, int fd) : stream_(ex, fd) {}

    asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
        boost::system::error_code ec;
        size_t n = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        // End of stream is reported as a successful read of 0 bytes, not as an error.
        if (ec == asio::error::eof) co_return size_t{0};
        if (ec) co_return Error::from_code(ec);
        co_return n;
    }

private:
    asio::posix::stream_descriptor stream_;
};

// Closes whichever ends it still holds, which covers the early returns in spawn. An end that was
// closed or handed on must be set to -1 first, or it would be closed twice.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

// Fills in one of the two fields: a child that returns 3 gets code 3, one killed by SIGKILL gets
// signal 9 and no code.
ExitStatus status_of(int wstatus) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
    return s;
}

}  // namespace

std::string ExitStatus::display() const {
    // The test is for presence, so a code of 0 prints as "exit status: 0".
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        // Gives the name without its prefix ("KILL" for 9, shown as SIGKILL), or null for a number
        // with no name, which is then printed alone.
        const char* name = sigabbrev_np(*signal);
        return name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
    }
    return "exit status: unknown";
}

namespace {

// The files a bare name may be, in PATH's order, as execvp tries them.
std::vector<std::string> path_candidates(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    for (;;) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        // An empty element means the current directory: "/usr/bin::/bin" with "ls" gives
        // "/usr/bin/ls", "ls" and "/bin/ls". The child has changed directory by the time it tries
        // these, so the bare "ls" is looked up there.
        out.push_back(dir.empty() ? name : fmt::format("{}/{}", dir, name));
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return out;
}

// Between fork and exec only calls that are safe in the child of a threaded process: no
// allocation, no lock. A failure goes back to the parent as its errno on `report`.
[[noreturn]] void exec_child(const std::vector<std::string>& candidates, char** argv, const char* dir, int out,
                             int err, int report, pid_t parent, bool end_with_parent) {
    struct sigaction dfl {};
    // Exec itself resets caught signals but keeps ignored ones ignored, so the default is set for
    // both kinds. The two signals skipped below cannot be changed.
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP) ::sigaction(signo, &dfl, nullptr);
    }
    int failure = 0;
    if (end_with_parent) {
        // A parent that died before this call is not signalled for: the new parent shows it.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failure = errno;
        // Nobody is left to read a report, so the child just ends.
        if (!failure && ::getppid() != parent) ::_exit(127);
    }
    // The pipe ends are close-on-exec, but a duplicate does not inherit that flag, so the program
    // keeps just its stdout and stderr.
    if (!failure && (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)) failure = errno;
    if (!failure && dir && ::chdir(dir) != 0) failure = errno;
    if (!failure) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Remembers a file that was found but may not be run. If the first candidate gives EACCES
        // and the last ENOENT, the caller is told EACCES, which says more than "not found".
        bool denied = false;
        for (const auto& file : candidates) {
            ::execve(file.c_str(), argv, environ);
            // Reached only when execve failed, since a success does not return. A missing file or
            // a refused one moves on to the next candidate; another error ends the search and is
            // reported.
            failure = errno;
            if (failure == EACCES) denied = true;
            else if (failure != ENOENT && failure != ENOTDIR) break;
        }
        if (denied && (failure == ENOENT || failure == ENOTDIR)) failure = EACCES;
    }
    // So small a write to a pipe is not split, so the parent reads the whole errno or nothing.
    while (::write(report, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

Result<ChildProcess::Spawned> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                  const fs::path& dir, const asio::any_io_executor& ex,
                                                  SpawnOptions options) {
    if (program.empty()) return Error::from_os(ENOENT);
    Pipe out, err, report;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_os(errno);
    out.read = fds[0], out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_os(errno);
    err.read = fds[0], err.write = fds[1];
    // Closed by a successful exec: an end of stream with nothing read means the program runs.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_os(errno);
    report.read = fds[0], report.write = fds[1];

    // The child changes directory before it runs the program, so a relative path is made
    // absolute against ours first.
    std::vector<std::string> candidates;
    if (program.find('/') == std::string::npos) {
        candidates = path_candidates(program);
    } else {
        std::error_code ec;
        auto abs = fs::path(program).is_absolute() ? fs::path(program) : fs::absolute(program, ec);
        // If the current directory cannot be determined, the path is tried as it was given.
        candidates.push_back(ec ? program : abs.string());
    }

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    // The pointers lead into the strings of `owned`, so they are taken once it is complete and it
    // must outlive the fork. The program sees its name as the caller wrote it, not the candidate
    // that was found.
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir_text = dir.string();

    // No handler of ours may run in the child before its exec: signals wait until the child has
    // reset them, and in the parent until the fork is done.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // Taken before the fork, so that the child can tell whether its parent is still this process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(candidates, argv.data(), dir_text.empty() ? nullptr : dir_text.c_str(), out.write, err.write,
                   report.write, parent, options.end_with_parent);
    }
    // Saved at once, before later calls can overwrite errno.
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return Error::from_os(fork_error);

    ::close(report.write), report.write = -1;
    int failure = 0;
    ssize_t n;
    // Waits until the child has either started the program or failed. Our write end had to be
    // closed first: while it is open, the read would never see the end of the stream.
    while ((n = ::read(report.read, &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof failure)) {
        // The child that failed is about to exit and no object will own its pid, so it is reaped
        // here.
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return Error::from_os(failure);
    }

    ::close(out.write), out.write = -1;
    ::close(err.write), err.write = -1;
    // With our copies of the write ends closed, the readers reach the end once the child, and
    // whoever inherited its output, has closed theirs.
    Spawned spawned{ChildProcess(pid), nullptr, nullptr};
    spawned.stdout_reader = std::make_unique<FdReader>(ex, out.read);
    // The reader owns the descriptor now; -1 keeps the Pipe destructor away from it.
    out.read = -1;
    spawned.stderr_reader = std::make_unique<FdReader>(ex, err.read);
    err.read = -1;
    return spawned;
}

// The source is left with pid -1, which makes its release do nothing, so one object alone answers
// for the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), signalled_(other.signalled_), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is let go as in the destructor, before its pid is overwritten.
        release();
        pid_ = std::exchange(other.pid_, -1);
        signalled_ = other.signalled_;
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    // A known status means the child was reaped, so its pid must be neither signalled nor waited
    // for again.
    if (pid_ < 0 || status_) return;
    // After terminate the child is left to finish on its own instead of being killed on top.
    if (!signalled_) ::kill(pid_, SIGKILL);
    int wstatus = 0;
    // WNOHANG keeps a destructor from blocking: 0 means the child is still there.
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
    // The status can be collected from the system only once; later calls answer from this copy.
    if (status_) return status_;
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r < 0) return Error::from_os(errno);
    // Still running: a success that holds no status.
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = status_of(wstatus);
    return status_;
}

Result<void> ChildProcess::terminate() {
    if (status_) return {};
    // Tells release not to follow up with SIGKILL.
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
