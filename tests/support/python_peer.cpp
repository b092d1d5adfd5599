/*
 * Spawns the interpreter with its stdout on a pipe, reads the port from the first line, and kills
 * and reaps the child at the end.
 */
#include "support/python_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

extern char** environ;

namespace korvane::test {

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on stdout loses the close-on-exec flag, while the child's original pipe ends close
    // at exec. The parent then closes its write end, or the read below would never see end of
    // file.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Debian's interpreter when present: a version-manager shim on PATH can stall when many
    // tests start it at once.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv_text = {python, "-c", script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, python, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 100 ms lets the loop check the deadline again while the peer is
        // silent.
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Without a newline the number may be cut short, so the port stays 0.
    if (line.find('\n') != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
}

PythonPeer::~PythonPeer() {
    // A pid of -1 must not reach kill, which would take it as every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace korvane::test
