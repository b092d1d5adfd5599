#pragma once
// The end of a coroutine a test spawns and does not await, as src spawns its tasks with
// LogTaskEnd: an exception that escapes it fails the running test instead of being lost, as
// boost::asio::detached would lose it.

#include <exception>
#include <string_view>

namespace korvane::test {

// Adds a failure "{what} task ended with an exception: {}" to the running test when `failure` is
// set; from any thread. An operation_aborted is the task's cancelled end, as for LogTaskEnd.
void fail_on_task_exception(std::string_view what, const std::exception_ptr& failure);

// The completion handler of co_spawn for such a task:
//     co_spawn(ex, echo(std::move(socket)), test::FailOnThrow{"echo"});
// `what` must outlive the task: a string literal does.
struct FailOnThrow {
    std::string_view what;

    void operator()(const std::exception_ptr& failure) const { fail_on_task_exception(what, failure); }
    // A task with a result: the result is dropped, as detached drops it.
    template <class T>
    void operator()(const std::exception_ptr& failure, T&&) const {
        fail_on_task_exception(what, failure);
    }
};

}  // namespace korvane::test
