// Behaviour across processes: the test binary runs itself again as the other process,
// chosen by an environment variable that is checked before the tests start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/disk_store.hpp"
#include "cache/cache_test_util.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace korvane::cache {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModeVar = "KORVANE_CACHE_TEST_CHILD";
constexpr const char* kPathVar = "KORVANE_CACHE_TEST_PATH";
// Bounds the writer, so a child that is never killed still ends.
constexpr int kMaxChildWrites = 200000;

// Writes straight to the descriptor, looping over partial writes. Nothing waits in a buffer of
// this process, so a line that was reported survives even SIGKILL.
void say(const std::string& line) {
    std::string out = line + "\n";
    for (size_t done = 0; done < out.size();) {
        ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) std::_Exit(4);
        done += static_cast<size_t>(n);
    }
}

std::string value_for(int i) { return "value " + std::to_string(i); }

// The other process: "open" reports whether the store opens, "write" writes keys one by
// one and reports each write that returned.
[[noreturn]] void run_child(const std::string& mode, const std::string& path) {
    // The exit code tells the parent what happened: 3 for a refused open, 4 for output that could
    // not be written, 5 for a failed set and 0 for a normal end.
    auto store = open_disk_store(path);
    if (!store.ok()) {
        say(store.error().one_line());
        std::_Exit(3);
    }
    if (mode == "write") {
        for (int i = 0; i < kMaxChildWrites; ++i) {
            if (!store.value()->set<std::string>("stream", "k" + std::to_string(i), value_for(i)).ok()) std::_Exit(5);
            // The key is reported only after set has returned success, so every line the parent
            // reads stands for a finished write.
            say("k" + std::to_string(i));
        }
    }
    say("opened");
    std::_Exit(0);
}

// The initializer runs before main. With both variables set, run_child ends the process here and
// no test starts; otherwise it returns and the tests run as usual.
[[maybe_unused]] const bool kChildRan = [] {
    const char* mode = std::getenv(kModeVar);
    const char* path = std::getenv(kPathVar);
    if (mode && path) run_child(mode, path);
    return false;
}();

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
};

// Starts this same binary with the two variables added to its environment and its standard output
// tied to a pipe. A pid of -1 means that it did not start. On success the caller owns `out` and
// must close it and wait for the pid.
Child spawn_child(const std::string& mode, const fs::path& db) {
    Child child;
    int fds[2];
    // O_CLOEXEC closes both original pipe ends in the child, while the copy that dup2 makes as
    // standard output stays open. The parent closes its own write end after the spawn, otherwise
    // it would never see the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(fmt::format("{}={}", kModeVar, mode));
    env_text.push_back(fmt::format("{}={}", kPathVar, db.string()));
    std::vector<char*> env;
    // Pointers are taken only once `env_text` is complete, because a later push_back could move
    // the strings and leave them dangling.
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};

    if (posix_spawn(&child.pid, self, &actions, nullptr, argv, env.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.out = fds[0];
    return child;
}

// Reads the child's output until it closes, `enough` says stop, or the deadline passes.
std::string read_output(int fd, std::chrono::seconds limit,
                        const std::function<bool(const std::string&)>& enough = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (enough && enough(out)) break;
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop check the deadline even when the child stays
        // silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Follows the shell's convention for signals: a child ended by SIGKILL, signal 9, gives 137. A
// failed wait gives -1.
int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Opens in a second process and answers its exit code and output.
std::pair<int, std::string> open_elsewhere(const fs::path& db) {
    Child child = spawn_child("open", db);
    EXPECT_GT(child.pid, 0);
    if (child.pid <= 0) return {-1, ""};
    // The output is read to its end before waiting, so the child cannot block on a full pipe while
    // the parent waits for it to exit.
    std::string out = read_output(child.out, std::chrono::seconds(30));
    ::close(child.out);
    return {wait_exit(child.pid), out};
}

using ProcessTest = testing::CacheDirTest;

TEST_F(ProcessTest, ASecondProcessIsRefusedWhileTheFileIsOpen) {
    const fs::path db = file("cache.db");
    auto store = open_disk_store(db.string());
    ASSERT_TRUE(store.ok()) << store.error().one_line();

    auto [code, out] = open_elsewhere(db);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out, "SQLite database " + db.string() +
                       " is locked by another process. If no other instance is running, delete this file "
                       "manually.\n");

    // The lock goes with the last holder.
    close_disk_stores();
    // Overwriting the result drops the shared pointer the test still held, which close_disk_stores
    // cannot do for it.
    store = Error("dropped");
    auto [code_after, out_after] = open_elsewhere(db);
    EXPECT_EQ(code_after, 0) << out_after;
    EXPECT_EQ(out_after, "opened\n");
}

TEST_F(ProcessTest, KillingAWriterKeepsEveryWriteThatReturned) {
    const fs::path db = file("cache.db");
    Child child = spawn_child("write", db);
    ASSERT_GT(child.pid, 0);
    // Let a few hundred writes return, then kill the writer in the middle of its stream.
    auto enough = [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 300; };
    std::string out = read_output(child.out, std::chrono::seconds(60), enough);
    ::kill(child.pid, SIGKILL);
    // Any other code, such as 0 or 5, would mean that the child finished or failed by itself and
    // the kill tested nothing.
    EXPECT_EQ(wait_exit(child.pid), 128 + SIGKILL) << "the writer ended before it was killed";
    // The pipe still holds lines written between the last read and the kill. They count as
    // reported writes too, so they are collected up to the end of the stream.
    out += read_output(child.out, std::chrono::seconds(10));
    ::close(child.out);

    std::vector<std::string> acked;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) acked.push_back(line);
    // getline also returns a last line without a newline. From `k0`, `k1` and a cut `k`, only the
    // first two may be checked.
    if (!out.empty() && out.back() != '\n') acked.pop_back();  // a report cut short
    ASSERT_GE(acked.size(), 300u);

    EXPECT_EQ(testing::raw_integrity(db), "ok");
    auto store = open_disk_store(db.string());
    ASSERT_TRUE(store.ok()) << store.error().one_line();
    for (size_t i = 0; i < acked.size(); ++i) {
        // Keys were written in order, so line i must name key i. A gap would mean that a report
        // was lost, not a write.
        ASSERT_EQ(acked[i], "k" + std::to_string(i));
        auto got = store.value()->get<std::string>("stream", acked[i]);
        ASSERT_TRUE(got.ok()) << got.error().one_line();
        ASSERT_EQ(got.value(), value_for(static_cast<int>(i))) << acked[i];
    }
}

}  // namespace
}  // namespace korvane::cache
