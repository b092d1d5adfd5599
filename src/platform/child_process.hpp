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
    // environment are inherited; standard output and error go to the two readers.
    static Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& dir, const boost::asio::any_io_executor& ex);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child that was neither waited for nor asked to end is killed here; whatever is left of
    // it is reaped in the background.
    ~ChildProcess();

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    bool exited() const { return status_.has_value(); }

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
