/*
 * Runs a program to its end and collects its output, its error text and its exit code. The caller
 * blocks throughout: the pipes are made, the child is spawned on them, both are read until they
 * close, and only then is the child reaped.
 */
#include "platform/run_command.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace korvane::platform {

namespace {

// Owns one descriptor. -1 means none, so reset can be called again after an early close.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    // Close-on-exec keeps these ends out of the child; the copies dup2 makes as 1 and 2 lack the
    // flag and stay open there.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.fd = p[0];
    write_end.fd = p[1];
    return true;
}

// Reads both pipes together, so a child filling one while we wait on the other cannot stall.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    char buf[4096];
    while (out_fd.fd >= 0 || err_fd.fd >= 0) {
        // poll skips a negative descriptor and leaves its revents 0, so a finished pipe needs no
        // special case.
        pollfd fds[2] = {{out_fd.fd, POLLIN, 0}, {err_fd.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        Fd* ends[2] = {&out_fd, &err_fd};
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (ends[i]->fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(ends[i]->fd, buf, sizeof buf);
            if (n > 0)
                sinks[i]->append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                ends[i]->reset();
        }
    }
}

}  // namespace

Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args) {
    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return Error::from_os(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error::from_os(rc).context(fmt::format("failed to start {}", program));
    // The parent's write ends must go before draining: while one is open, its pipe never reports
    // end of file.
    out_w.reset();
    err_w.reset();

    CommandOutput result;
    drain(out_r, err_r, result.out, result.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exit_code unset.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace korvane::platform
