#pragma once
// The end of a spawned task that nobody awaits: an exception that escapes it is logged, never
// lost, as boost::asio::detached would lose it.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// What an exception that ended a task says; none for no exception and for a cancelled end
// (operation_aborted), which is how a task told to stop unwinds.
std::optional<std::string> task_failure_text(const std::exception_ptr& failure);

// Logs "{what} task ended with an exception: {}" at ERROR under `target` when `failure` is set.
void log_task_exception(std::string_view target, std::string_view what, const std::exception_ptr& failure);

// The completion handler of co_spawn for such a task:
//     co_spawn(ex, handle_connection(...), LogTaskEnd{kLog, "connection"});
// Both texts must outlive the task: a file's kLog and a string literal do.
struct LogTaskEnd {
    std::string_view target;
    std::string_view what;

    void operator()(const std::exception_ptr& failure) const { log_task_exception(target, what, failure); }
    // A task with a result: the result is dropped, as detached drops it.
    template <class T>
    void operator()(const std::exception_ptr& failure, T&&) const {
        log_task_exception(target, what, failure);
    }
};

}  // namespace korvane
