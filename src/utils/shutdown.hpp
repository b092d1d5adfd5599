#pragma once
// Long-lived tasks of the core, recorded so that shutdown can cancel and await them in order.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "utils/log.hpp"

namespace korvane {

struct TrackedTask;

// One tracked task, for stopping it before the others.
class TrackedHandle {
public:
    explicit TrackedHandle(std::weak_ptr<TrackedTask> task) : task_(std::move(task)) {}
    // Cancels the task as shutdown would; nothing when it has ended.
    void abort() const;

private:
    std::weak_ptr<TrackedTask> task_;
};

// Starts `task` on the runtime and records it in the process-wide list. Cancelling a
// tracked task makes its pending wait fail with operation_aborted; its destructors
// (guards that restore system settings) run before the shutdown's wait for it ends.
TrackedHandle spawn_tracked(boost::asio::awaitable<void> task);

// Takes every recorded task out of the list, cancels each in start order, then awaits
// each in start order.
boost::asio::awaitable<void> abort_tracked_tasks();

// Whether the calling coroutine has been told to stop: a failed wait is then its cancellation,
// not a fault to report.
boost::asio::awaitable<bool> being_cancelled();

// Ends the process at once with `code` after the log writer has written out every queued
// line. For the fatal exits (a failed inbound, a missing router, a missing cache tag).
[[noreturn]] void exit_now(int code);

// The one function exit_now calls first, for what must not stay behind a process that ends
// without unwinding (the restore file's lock file); nullptr: none.
void set_exit_hook(void (*hook)());

// Logs `message` at ERROR under `target`, then exit_now(1). The line goes to standard error
// too unless the log's console copy shows it there (the log off, no console copy, a filter
// that hides it, or a console copy on a standard output apart from standard error): a fatal
// end is never silent, nor missing from standard error. Called through KLOG_FATAL.
[[noreturn]] void fatal_exit(std::string_view target, const char* file, int line, std::string message);

// Number of tasks recorded now.
std::size_t tracked_task_count();

}  // namespace korvane

// KLOG_ERROR that ends the process with code 1; the arguments are those of KLOG_ERROR.
#define KLOG_FATAL(target, ...) \
    ::korvane::fatal_exit(target, __FILE__, __LINE__, ::korvane::log::format_message(__VA_ARGS__))
