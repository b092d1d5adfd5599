/*
 * Runs the proxy core as a child process: stores its configuration, starts and stops it, and keeps
 * its recent output. A start stops a stored child, writes the configuration to a file, spawns the
 * core, lets two readers feed its pipes line by line into a bounded log, then watches briefly for
 * an early exit. A stop asks over the core's own HTTP port first, then escalates from SIGTERM to
 * SIGKILL. process_lock_ guards the child and may be held across waits; plain mutexes guard the
 * configuration, port, path and log, and are released before a wait.
 */
#include "api/core_manager.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/loopback_http.hpp"
#include "platform/fresh_file.hpp"
#include "platform/read_whole_file.hpp"
#include "platform/restore_file.hpp"
#include "proxy/timeout.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
#include "utils/utf8.hpp"

namespace korvane::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvane::api::core_manager";
constexpr size_t kConfigDepthLimit = 128;
// A line without an end is handed on in pieces of this size, so memory stays bounded.
constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kExitPoll = std::chrono::milliseconds(20);
// After a core's early exit, for its output readers to reach the end of its pipes.
constexpr auto kOutputDrain = std::chrono::milliseconds(500);

struct TooDeep {};

std::string display_path(const fs::path& p) { return utf8_lossy(p.native()); }

std::string now_millis_text() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return std::to_string(ms < 0 ? 0 : ms);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The quit request without credentials, bounded in time: a listener that never answers must not
// keep the stop (and a start or restart behind it) pending.
asio::awaitable<Result<void>> send_quit(uint16_t port, std::chrono::milliseconds limit) {
    auto client = std::make_shared<LoopbackHttpClient>();
    http::request<http::string_body> req(http::verb::get, "/quit", 11);
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    auto exchange = co_await proxy::with_timeout(client->send(port, std::move(req)), limit);
    if (!exchange) co_return Error(ErrorKind::timeout, "no answer in time");
    // An answer that broke off after its head still counts as delivered, since a quitting core may
    // close the connection first. The HTTP status is not looked at: success means that something
    // answered, and stop() goes on to check the process itself.
    if (!exchange->response && !exchange->head_received) co_return std::move(*exchange->error);
    co_return Result<void>{};
}

}  // namespace

// Cuts a byte stream into lines, carrying the unfinished rest in pending from call to call. With
// max_line 4, pending "ab" and chunk "cdef\ngh", room is 2: "abcd" goes out as a full piece, then
// "ef" at the newline, and "gh" stays pending. max_line must be above zero, as the loop otherwise
// takes nothing off the chunk.
void split_output_lines(std::string& pending, std::string_view chunk, size_t max_line,
                        const std::function<void(std::string)>& line) {
    while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        size_t room = max_line > pending.size() ? max_line - pending.size() : 0;
        // Strictly greater: a line of exactly max_line bytes waits for its newline and goes out
        // once, with no empty piece behind it.
        if (part.size() > room) {
            pending.append(part.substr(0, room));
            line(std::move(pending));
            pending.clear();
            chunk.remove_prefix(room);
            continue;
        }
        pending.append(part);
        if (nl == std::string_view::npos) return;
        // Tested on pending rather than on part, so a CRLF torn apart by two reads is still
        // recognised.
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        line(std::move(pending));
        pending.clear();
        chunk.remove_prefix(nl + 1);
    }
}

// Holding the manager by shared pointer keeps it alive until the pipe ends. Each pipe has its own
// pending buffer, so half lines of stdout and stderr do not mix. UTF-8 is repaired per line, not
// per read, so a character split between two reads stays whole.
asio::awaitable<void> read_core_output(std::shared_ptr<CoreManager> manager, std::unique_ptr<platform::PipeReader> pipe) {
    std::array<char, 8192> buf;
    std::string pending;
    auto push = [&](std::string text) { manager->push_log_line(utf8_lossy(text)); };
    for (;;) {
        auto n = co_await pipe->read_some(buf);
        if (!n.ok() || n.value() == 0) break;
        split_output_lines(pending, std::string_view(buf.data(), n.value()), kMaxLine, push);
    }
    if (!pending.empty()) push(std::move(pending));
}

namespace {

asio::awaitable<void> read_core_output_counted(std::shared_ptr<CoreManager> manager,
                                               std::unique_ptr<platform::PipeReader> pipe,
                                               std::shared_ptr<std::atomic<int>> open_pipes) {
    co_await read_core_output(std::move(manager), std::move(pipe));
    // Counts down only after the last line was pushed, as early_exit takes zero to mean that both
    // readers are through.
    open_pipes->fetch_sub(1);
}

}  // namespace

// start() calls shared_from_this, so a manager has to be owned by a shared pointer, which this
// factory sees to. A failure to create the directory is not reported here.
std::shared_ptr<CoreManager> CoreManager::create(std::string core_path, fs::path work_dir, asio::any_io_executor ex,
                                                 CoreStopTimes times) {
    std::error_code ignored;
    fs::create_directories(work_dir, ignored);
    return std::shared_ptr<CoreManager>(new CoreManager(std::move(core_path), std::move(work_dir), std::move(ex), times));
}

CoreManager::CoreManager(std::string core_path, fs::path work_dir, asio::any_io_executor ex, CoreStopTimes times)
    : work_dir_(std::move(work_dir)), ex_(ex), times_(times), core_path_(std::move(core_path)) {}

// The path should be absolute because the core runs with work_dir_ as its working directory: a
// relative run/config.json would be looked up there as run/run/config.json.
fs::path CoreManager::config_file() const {
    std::error_code ec;
    fs::path abs = fs::absolute(work_dir_ / "config.json", ec);
    return ec ? work_dir_ / "config.json" : abs.lexically_normal();
}

// Call with process_lock_ held, as it reads process_ and exit_logged_. A failed check gives the
// same empty result as a live child. exit_logged_ keeps repeated polls from logging one exit
// again; start() resets it for the new child.
std::optional<platform::ExitStatus> CoreManager::observe_exit() {
    if (!process_) return std::nullopt;
    auto done = process_->try_wait();
    if (!done.ok() || !done.value()) return std::nullopt;
    if (!exit_logged_) {
        exit_logged_ = true;
        KLOG_INFO(kLog, "Core process already exited: {}", done.value()->display());
    }
    return done.value();
}

// Does not wait for a lock: each is only tried, and a field whose lock is busy keeps its default.
// While stop() holds process_lock_ to end the child, pid is therefore missing and running reads
// false.
CoreStatus CoreManager::status() {
    CoreStatus s;
    if (auto held = process_lock_.try_lock()) {
        if (auto ended = observe_exit()) {
            s.exit_code = ended->shell_code();
        } else if (process_) {
            s.pid = process_->pid();
        }
    }
    if (std::unique_lock lock(api_port_mutex_, std::try_to_lock); lock) s.config_api_port = api_port_;
    if (std::unique_lock lock(core_path_mutex_, std::try_to_lock); lock) s.core_path = core_path_;
    s.work_dir = display_path(work_dir_);
    s.running = s.pid.has_value();
    return s;
}

// A line is dropped when the log is locked elsewhere, so a reader does not block on it.
// lines_pushed_ counts stored lines only, which lets lines_since work out the number of the oldest
// one kept.
void CoreManager::push_log_line(std::string line) {
    CoreLogEntry entry{now_millis_text(), std::move(line)};
    std::unique_lock lock(logs_mutex_, std::try_to_lock);
    if (!lock) return;
    logs_.push_back(std::move(entry));
    ++lines_pushed_;
    while (logs_.size() > kMaxCoreLogs) logs_.pop_front();
}

// Lines are numbered from the first one stored, and the deque holds the latest of them. With 100
// pushed, 30 kept, first 60 and most 20, oldest is 70 and from is the largest of 60, 70 and 80, so
// entries 10 to 29 come back. Testing against most beforehand keeps the unsigned subtraction from
// wrapping.
std::vector<std::string> CoreManager::lines_since(uint64_t first, size_t most) {
    std::lock_guard lock(logs_mutex_);
    uint64_t oldest = lines_pushed_ - logs_.size();
    uint64_t from = std::max({first, oldest, lines_pushed_ > most ? lines_pushed_ - most : 0});
    std::vector<std::string> out;
    for (uint64_t i = from; i < lines_pushed_; ++i) out.push_back(logs_[static_cast<size_t>(i - oldest)].message);
    return out;
}

// A tail of 5 with 20 entries skips 15; a tail of 0 gives none, and one past the size gives all.
std::vector<CoreLogEntry> CoreManager::logs(uint64_t tail) {
    std::lock_guard lock(logs_mutex_);
    size_t skip = tail < logs_.size() ? logs_.size() - static_cast<size_t>(tail) : 0;
    return {logs_.begin() + static_cast<std::ptrdiff_t>(skip), logs_.end()};
}

namespace {

// The reader's message quotes the text it read last, which may be a password of the
// configuration; the message goes to the log, so it ends before the quote.
std::string_view without_input(std::string_view message) {
    for (std::string_view quote : {"; last read: '", " parsing '"}) {
        auto at = message.find(quote);
        if (at != std::string_view::npos) message = message.substr(0, at);
    }
    return message;
}

}  // namespace

// Validates the text, picks up api.port and stores the text itself, not a re-serialised form.
// Nothing is stored if parsing fails; a configuration without a usable port is accepted and leaves
// api_port_ as it was.
Result<void> CoreManager::set_config(std::string config_json) {
    nlohmann::json doc;
    auto watch = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using E = nlohmann::json::parse_event_t;
        // The outermost array or object opens at depth 0, so 128 nested levels pass and the 129th
        // throws.
        if ((event == E::object_start || event == E::array_start) && static_cast<size_t>(depth) >= kConfigDepthLimit)
            throw TooDeep{};
        return true;
    };
    try {
        doc = nlohmann::json::parse(config_json, watch);
    } catch (const nlohmann::json::exception& e) {
        return Error(fmt::format("Invalid config JSON: {}", without_input(e.what())));
    } catch (const TooDeep&) {
        return Error(fmt::format("Invalid config JSON: nesting deeper than {} arrays or objects", kConfigDepthLimit));
    }
    if (doc.is_object()) {
        auto api = doc.find("api");
        if (api != doc.end() && api->is_object()) {
            auto port = api->find("port");
            // The reader keeps integers from 0 up as unsigned; a sign, a fraction or an exponent
            // is no port.
            if (port != api->end() && port->is_number_unsigned()) {
                uint64_t value = port->get<uint64_t>();
                if (value > 65535) {
                    // status() tries api_port_mutex_ itself, so this call must stay outside the
                    // locked block below.
                    KLOG_WARN(kLog, "Config api.port {} is above 65535 and is not used; keeping port {}", value,
                              status().config_api_port);
                } else {
                    {
                        std::lock_guard lock(api_port_mutex_);
                        api_port_ = static_cast<uint16_t>(value);
                    }
                    KLOG_INFO(kLog, "Config api.port detected: {}", value);
                }
            }
        }
    }
    std::lock_guard lock(config_mutex_);
    config_ = std::move(config_json);
    return {};
}

// The text goes through set_config, so it is checked anew and its port is picked up as if a client
// had sent it. A file that does not exist is passed over in silence, since a first run has none.
void CoreManager::restore_config() {
    const fs::path file = config_file();
    auto read = platform::read_whole_file(file);
    if (const auto* failure = std::get_if<platform::FileFailure>(&read)) {
        if (failure->os_error != ENOENT)
            KLOG_WARN(kLog, "Could not read back the core configuration {}: {}", display_path(file),
                      Error::from_os(failure->os_error).message());
        return;
    }
    auto stored = set_config(std::move(std::get<std::string>(read)));
    if (!stored.ok()) {
        KLOG_WARN(kLog, "The core configuration {} of an earlier run is not used: {}", display_path(file),
                  stored.error().one_line());
        return;
    }
    KLOG_INFO(kLog, "Read back the core configuration {} stored by an earlier run", display_path(file));
}

void CoreManager::set_core_path(std::string path) {
    std::lock_guard lock(core_path_mutex_);
    core_path_ = std::move(path);
}

// True means there is nothing left to wait for: the child ended or its state cannot be read. The
// check comes before the deadline test, so even a limit of 0 looks once.
asio::awaitable<bool> CoreManager::wait_exit(platform::ChildProcess& child, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto done = child.try_wait();
        if (!done.ok() || done.value()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await pause(kExitPoll);
    }
}

// Gives a core that is still restoring system settings more time. False means that it was not seen
// to end: there was no restore file, the file outlasted restore_wait, or the child outlasted the
// further exit_wait that follows the file's removal.
asio::awaitable<bool> CoreManager::wait_while_restoring(platform::ChildProcess& child) {
    // The core removes its restore file once everything it changed is back.
    const fs::path file = platform::restore_file_for(config_file());
    std::error_code ec;
    if (!fs::exists(file, ec)) co_return false;
    KLOG_INFO(kLog, "Core is still giving the system its settings back ({} is there); waiting up to {} ms",
              display_path(file), times_.restore_wait.count());
    auto deadline = std::chrono::steady_clock::now() + times_.restore_wait;
    while (fs::exists(file, ec)) {
        auto done = child.try_wait();
        if (!done.ok() || done.value()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await pause(kExitPoll);
    }
    co_return co_await wait_exit(child, times_.exit_wait);
}

asio::awaitable<Result<void>> CoreManager::start() {
    bool stored = false;
    // The lock is let go with this statement, since stop() takes process_lock_ itself and could
    // not get it otherwise.
    if (auto held = process_lock_.try_lock()) stored = process_.has_value();
    if (stored) co_await stop();

    std::optional<std::string> config;
    {
        std::lock_guard lock(config_mutex_);
        config = config_;
    }
    if (!config) co_return Error("No config set. Use PUT /api/core/config first.");
    fs::path file = config_file();
    std::string core_path;
    {
        std::lock_guard lock(core_path_mutex_);
        core_path = core_path_;
    }

    KLOG_INFO(kLog, "Writing core config to {}", display_path(file));
    // The configuration may carry passwords and keys: readable by its owner only, and never
    // written through whatever another account left at its name.
    auto written = platform::replace_with_fresh_file(file, *config);
    if (!written.ok()) co_return Error(fmt::format("Failed to write config file: {}", written.error().one_line()));

    KLOG_INFO(kLog, "Starting core: {} -c {} (working directory {})", core_path, display_path(file),
              display_path(work_dir_));
    uint64_t first_line;
    {
        std::lock_guard lock(logs_mutex_);
        // Taken before the spawn, so a failure report starts after the lines that earlier runs
        // left in the log.
        first_line = lines_pushed_;
    }
    // The core ends with its manager, in order, whatever ends the manager.
    platform::SpawnOptions options;
    options.end_with_parent = true;
    auto spawned = platform::ChildProcess::spawn(core_path, {"-c", file.string()}, work_dir_, ex_, options);
    if (!spawned.ok())
        co_return Error(fmt::format("Failed to spawn core process: {}", spawned.error().one_line()));
    auto child = std::move(spawned).value();
    const uint32_t pid = child.process.pid();
    KLOG_INFO(kLog, "Core started with PID: Some({})", pid);

    auto self = shared_from_this();
    auto open_pipes = std::make_shared<std::atomic<int>>(2);
    asio::co_spawn(ex_, read_core_output_counted(self, std::move(child.stdout_reader), open_pipes),
                   LogTaskEnd{kLog, "core stdout reader"});
    asio::co_spawn(ex_, read_core_output_counted(self, std::move(child.stderr_reader), open_pipes),
                   LogTaskEnd{kLog, "core stderr reader"});

    {
        // A cancelled wait goes on without the lock, as the start has to be recorded.
        auto held = co_await process_lock_.lock();
        // An older child still stored here is killed as its handle goes.
        process_.emplace(std::move(child.process));
        exit_logged_ = false;
    }
    // Called with the lock released: early_exit tries it anew on each poll, so a stop or a status
    // query can get in between.
    auto failed = co_await early_exit(pid, first_line, open_pipes);
    if (failed) co_return std::move(*failed);
    co_return Result<void>{};
}

// Watches the new child for kCoreStartGrace and gives an error only if it is seen to end. A round
// in which the lock is busy is skipped. The pid shows whether process_ is still this child; after
// a stop or another start there is no failure to report.
asio::awaitable<std::optional<Error>> CoreManager::early_exit(uint32_t pid, uint64_t first_line,
                                                              std::shared_ptr<std::atomic<int>> open_pipes) {
    const auto deadline = std::chrono::steady_clock::now() + kCoreStartGrace;
    std::optional<platform::ExitStatus> ended;
    for (;;) {
        if (auto held = process_lock_.try_lock()) {
            // Stopped or replaced meanwhile: this start is over, and did not fail.
            if (!process_ || process_->pid() != pid) co_return std::nullopt;
            ended = observe_exit();
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) break;
        co_await pause(kExitPoll);
    }
    if (!ended) co_return std::nullopt;
    // Its last lines are read to the end of its pipes, unless a process it left keeps them open.
    const auto drained = std::chrono::steady_clock::now() + kOutputDrain;
    while (open_pipes->load() > 0 && std::chrono::steady_clock::now() < drained) co_await pause(kExitPoll);
    auto lines = lines_since(first_line, kStartFailureLines);
    if (lines.empty())
        co_return Error(fmt::format("Core process exited right after its start ({}) and printed nothing",
                                    ended->display()));
    co_return Error(fmt::format("Core process exited right after its start ({}); its last output:\n{}",
                                ended->display(), fmt::join(lines, "\n")));
}

// An ended child counts as not running and is left in process_, so status() can still give its
// exit code.
asio::awaitable<void> CoreManager::stop_if_running() {
    bool running = false;
    {
        auto held = co_await process_lock_.lock();
        running = process_.has_value() && !observe_exit().has_value();
    }
    if (running) co_await stop();
}

// The quit request goes out before process_lock_ is taken, so the lock stays free for status()
// during quit_pause. After that it is held to the end, which makes a start wait before it records
// a new child.
asio::awaitable<void> CoreManager::stop() {
    uint16_t port;
    {
        std::lock_guard lock(api_port_mutex_);
        port = api_port_;
    }
    auto quit = co_await send_quit(port, times_.quit_request);
    if (quit.ok()) {
        KLOG_INFO(kLog, "Sent quit signal to core via API port {}", port);
        co_await pause(times_.quit_pause);
    } else {
        KLOG_WARN(kLog, "Failed to send quit via API ({}), will kill process", quit.error().one_line());
    }

    // A cancelled wait goes on without the lock: the child is stopped all the same.
    auto held = co_await process_lock_.lock();
    std::optional<platform::ChildProcess> child = std::move(process_);
    // A moved-from optional still has a value, so without the reset process_ would look like a
    // stored child.
    process_.reset();
    if (child) {
        auto exited = child->try_wait();
        if (!exited.ok()) {
            KLOG_ERROR(kLog, "Failed to check core process status: {}", exited.error().one_line());
        } else if (exited.value()) {
            if (!exit_logged_) KLOG_INFO(kLog, "Core process already exited: {}", exited.value()->display());
        } else {
            KLOG_INFO(kLog, "Killing core process...");
            // SIGTERM first: the core's own shutdown restores what it changed on the machine.
            auto asked = child->terminate();
            if (!asked.ok()) KLOG_ERROR(kLog, "Failed to kill core process: {}", asked.error().one_line());
            bool ended = co_await wait_exit(*child, times_.exit_wait);
            // SIGKILL would cut a restore short, so a core whose restore file is still there gets
            // more time first.
            if (!ended) ended = co_await wait_while_restoring(*child);
            if (!ended) {
                KLOG_WARN(kLog, "Core process did not end within {} ms of SIGTERM, sending SIGKILL",
                          times_.exit_wait.count());
                auto killed = child->kill();
                if (!killed.ok()) {
                    KLOG_ERROR(kLog, "Failed to kill core process: {}", killed.error().one_line());
                    (void)child->kill();
                }
                co_await wait_exit(*child, times_.exit_wait);
            }
        }
        child.reset();
    }
}

}  // namespace korvane::api
