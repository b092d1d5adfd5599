#pragma once
// Manage mode's supervisor of the one core child process: its executable, working directory,
// stored configuration, control-API port, the running child and the last lines it printed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/child_process.hpp"
#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

namespace korvane::api {

struct CoreStatus {
    bool running = false;
    std::optional<uint32_t> pid;
    // Of a stored child that has ended: its code, or 128 plus the signal that ended it.
    std::optional<int> exit_code;
    std::string core_path;
    std::string work_dir;
    uint16_t config_api_port = 0;
};

struct CoreLogEntry {
    std::string timestamp;  // milliseconds since the Unix epoch, decimal
    std::string message;
};

// How long the stop waits at each stage. The defaults are the system's; tests shorten them.
struct CoreStopTimes {
    // For the core's answer to the quit request.
    std::chrono::milliseconds quit_request{5000};
    // After an answer, for the core to end by itself.
    std::chrono::milliseconds quit_pause{3000};
    // After SIGTERM, for the core's own shutdown (it restores the machine's settings), and
    // again after SIGKILL.
    std::chrono::milliseconds exit_wait{5000};
    // After that, for a core whose restore file is still there: it is still giving the machine's
    // settings back (a slow desktop session's proxy commands), which a kill would leave changed.
    std::chrono::milliseconds restore_wait{30000};
};

inline constexpr uint16_t kDefaultCoreApiPort = 1235;
inline constexpr size_t kMaxCoreLogs = 500;
// A core that exits this soon after its start has failed to start: a port taken, a
// configuration it refuses.
inline constexpr std::chrono::milliseconds kCoreStartGrace{1000};
// How much of such a core's output its start failure quotes.
inline constexpr size_t kStartFailureLines = 10;

class CoreManager : public std::enable_shared_from_this<CoreManager> {
public:
    // Creates `work_dir` with its parents (a failure shows at the first start). The output
    // readers and the process lock live on `ex`.
    static std::shared_ptr<CoreManager> create(std::string core_path, std::filesystem::path work_dir,
                                               boost::asio::any_io_executor ex, CoreStopTimes times = {});

    // Stops a stored child when it can, writes the configuration file and starts the core; a
    // core that ends within kCoreStartGrace fails the start with its exit status and last lines.
    boost::asio::awaitable<Result<void>> start();
    // Quit request, pause, then SIGTERM and SIGKILL as needed; never fails.
    boost::asio::awaitable<void> stop();
    // `stop` when a core runs; nothing (not even the quit request, which another core on that
    // port would obey) otherwise. For the manager's own end.
    boost::asio::awaitable<void> stop_if_running();
    // Never waits: a busy lock reads as not running, no pid, empty path or port 0. A stored
    // child that has ended is reaped here and reported with its exit code.
    CoreStatus status();
    // One captured output line; dropped when the queue is busy.
    void push_log_line(std::string line);
    // "Invalid config JSON: {}" unless the text is strict JSON; takes a usable api.port.
    Result<void> set_config(std::string config_json);
    void set_core_path(std::string path);
    // Takes back the configuration file an earlier run left in the work directory, when there is
    // one and it is JSON, as `set_config` would; says so in the log either way.
    void restore_config();
    // The newest `tail` lines, oldest first.
    std::vector<CoreLogEntry> logs(uint64_t tail);

    const std::filesystem::path& work_dir() const { return work_dir_; }
    // The file each start writes: work_dir/config.json, absolute so the child finds it from its
    // own directory.
    std::filesystem::path config_file() const;

private:
    CoreManager(std::string core_path, std::filesystem::path work_dir, boost::asio::any_io_executor ex,
                CoreStopTimes times);
    boost::asio::awaitable<bool> wait_exit(platform::ChildProcess& child, std::chrono::milliseconds limit);
    // With the process lock held: whether the stored child has ended, said once per child.
    std::optional<platform::ExitStatus> observe_exit();
    // Set when the child `pid` ended within the grace time, with what it printed meanwhile.
    boost::asio::awaitable<std::optional<Error>> early_exit(uint32_t pid, uint64_t first_line,
                                                            std::shared_ptr<std::atomic<int>> open_pipes);
    // The messages of the lines captured since the `first`-th, at most `most` of the newest.
    std::vector<std::string> lines_since(uint64_t first, size_t most);
    boost::asio::awaitable<bool> wait_while_restoring(platform::ChildProcess& child);

    std::filesystem::path work_dir_;
    boost::asio::any_io_executor ex_;
    CoreStopTimes times_;

    // The process lock is held across waits (a stop's termination), so a task awaits it rather
    // than a mutex that would hold a thread.
    ThreadSafeAsyncMutex process_lock_;
    std::optional<platform::ChildProcess> process_;
    bool exit_logged_ = false;

    std::mutex core_path_mutex_;
    std::string core_path_;
    std::mutex config_mutex_;
    std::optional<std::string> config_;
    std::mutex api_port_mutex_;
    uint16_t api_port_ = kDefaultCoreApiPort;
    std::mutex logs_mutex_;
    std::deque<CoreLogEntry> logs_;
    uint64_t lines_pushed_ = 0;
};

// The text of the core's standard output or error, line by line into the manager's queue.
// Invalid UTF-8 is kept lossily and reading goes on, so the child's pipe never fills.
boost::asio::awaitable<void> read_core_output(std::shared_ptr<CoreManager> manager,
                                              std::unique_ptr<platform::PipeReader> pipe);

// Cuts `chunk` into lines ("\n", a "\r" before it dropped) and calls `line` for each; keeps
// the unfinished rest in `pending`. A line longer than `max_line` is handed on in pieces.
void split_output_lines(std::string& pending, std::string_view chunk, size_t max_line,
                        const std::function<void(std::string)>& line);

}  // namespace korvane::api
