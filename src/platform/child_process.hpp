#pragma once
// A child process started from an argument vector (never through a shell), with its standard
// output and error on pipes, and the ways to ask it to end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace korvane::platform {

struct ExitStatus {
    std::optional<int> code;    // the exit code of a child that ended by itself
    std::optional<int> signal;  // the signal that ended it otherwise
    // "exit status: 0", "signal: 9 (SIGKILL)".
    std::string display() const;
    // One number for both, as a shell gives it: the code, or 128 plus the signal.
    int shell_code() const { return code ? *code : signal ? 128 + *signal : -1; }
};

struct SpawnOptions {
    // The child is asked to end (SIGTERM, so that it runs its own shutdown) when this process
    // ends, however it ends, a kill included.
    bool end_with_parent = false;
};

// The read end of one of the child's output pipes, bound to an executor.
class PipeReader {
public:
    virtual ~PipeReader() = default;
    // Some bytes into `buf`; 0 at the end of the stream.
    virtual boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf) = 0;
};

class ChildProcess {
public:
    struct Spawned;

    // Starts `program` with `args` in `dir`. A program path with a separator is taken relative to
    // this process's directory, a bare name is looked up on PATH. Standard input and the
    // environment are inherited; standard output and error go to the two readers. The child
    // starts with every signal at its default action and none blocked.
    static Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& dir, const boost::asio::any_io_executor& ex,
                                 SpawnOptions options = {});

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child that was neither waited for nor asked to end is killed here; whatever is left of
    // it is reaped in the background.
    ~ChildProcess();

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    bool exited() const { return status_.has_value(); }
    // What the last `try_wait` found, once the child has ended.
    const std::optional<ExitStatus>& exit_status() const { return status_; }

    // Its exit status when it has ended, without waiting.
    Result<std::optional<ExitStatus>> try_wait();
    // Asks it to end and run its own shutdown (SIGTERM).
    Result<void> terminate();
    // Ends it at once (SIGKILL).
    Result<void> kill();

private:
    explicit ChildProcess(int pid) : pid_(pid) {}
    void release();

    int pid_ = -1;
    bool signalled_ = false;
    std::optional<ExitStatus> status_;
};

struct ChildProcess::Spawned {
    ChildProcess process;
    std::unique_ptr<PipeReader> stdout_reader;
    std::unique_ptr<PipeReader> stderr_reader;
};

}  // namespace korvane::platform
