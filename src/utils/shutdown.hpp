#pragma once
// Long-lived tasks of the core, recorded so that shutdown can cancel and await them in order.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace korvane {

// Starts `task` on the runtime and records it in the process-wide list. Cancelling a
// tracked task makes its pending wait fail with operation_aborted; its destructors
// (guards that restore system settings) run before the shutdown's wait for it ends.
void spawn_tracked(boost::asio::awaitable<void> task);

// Takes every recorded task out of the list, cancels each in start order, then awaits
// each in start order.
boost::asio::awaitable<void> abort_tracked_tasks();

// Whether the calling coroutine has been told to stop: a failed wait is then its cancellation,
// not a fault to report.
boost::asio::awaitable<bool> being_cancelled();

// Ends the process at once with `code` after the log writer has written out every queued
// line. For the fatal exits (a failed inbound, a missing router, a missing cache tag).
[[noreturn]] void exit_now(int code);

// Number of tasks recorded now.
std::size_t tracked_task_count();

}  // namespace korvane
