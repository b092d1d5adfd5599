/*
 * Starts long-lived coroutines on the runtime's first loop, records them in a process-wide list,
 * and ends either them or the whole process. Each task has a strand, a cancellation signal and a
 * latch in one shared state: the signal stops the coroutine, and its completion handler counts
 * down the latch that abort_tracked_tasks awaits. The exit functions take another path: they
 * cancel no task, but run the hook, flush the output and leave without unwinding.
 */
#include "utils/shutdown.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "utils/countdown_latch.hpp"
#include "utils/log.hpp"
#include "utils/log_pipeline.hpp"
#include "utils/log_task_end.hpp"
#include "utils/runtime.hpp"

namespace korvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane::utils::shutdown";

}  // namespace

// Owned jointly by the list, the completion handler and each queued emit, so the signal outlives
// the coroutine whose slot is tied to it.
struct TrackedTask {
    explicit TrackedTask(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    // Emitted only on the strand: a cancellation signal is not thread-safe.
    asio::cancellation_signal cancel;
    CountdownLatch done{1};
};

namespace {

std::mutex g_handles_mutex;
std::vector<std::shared_ptr<TrackedTask>> g_handles;

}  // namespace

void TrackedHandle::abort() const {
    auto t = task_.lock();
    if (!t) return;
    asio::dispatch(t->strand, [t] { t->cancel.emit(asio::cancellation_type::all); });
}

TrackedHandle spawn_tracked(asio::awaitable<void> task) {
    auto& io = Runtime::current().io();
    auto state = std::make_shared<TrackedTask>(io);
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->cancel.slot(),
                       asio::bind_executor(state->strand, [state](std::exception_ptr failure) {
                           // Ended, cancelled or faulted, shutdown goes on; a fault is reported.
                           log_task_exception(kLog, "tracked", failure);
                           state->done.count_down();
                       })));
    TrackedHandle handle(state);
    std::lock_guard lock(g_handles_mutex);
    g_handles.push_back(std::move(state));
    return handle;
}

asio::awaitable<void> abort_tracked_tasks() {
    std::vector<std::shared_ptr<TrackedTask>> taken;
    {
        // Swapping the list out keeps the mutex from being held across the waits below.
        std::lock_guard lock(g_handles_mutex);
        taken.swap(g_handles);
    }
    // Every task is signalled before the first wait, so they wind down side by side and a slow one
    // does not delay the cancelling of the rest.
    for (auto& t : taken) {
        asio::dispatch(t->strand, [t] { t->cancel.emit(asio::cancellation_type::all); });
    }
    KLOG_DEBUG(kLog, "signal {} handles to close", taken.size());
    for (auto& t : taken) {
        (void)co_await t->done.wait();
    }
}

namespace {

std::atomic<void (*)()> g_exit_hook{nullptr};

}  // namespace

void set_exit_hook(void (*hook)()) { g_exit_hook.store(hook); }

void exit_now(int code) {
    // The hook runs before the flush, so lines it logs are still written.
    if (auto hook = g_exit_hook.load()) hook();
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // No static destructor may run while worker threads still use the objects.
    std::_Exit(code);
}

void fatal_exit(std::string_view target, const char* file, int line, std::string message) {
    log::emit(log::Level::Error, target, file, line, message);
    if (!log::shown_on_stderr(log::Level::Error, target)) {
        auto text = log::format_line(log::Level::Error, file, line, message, {}, {}, false);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    exit_now(1);
}

// Ended tasks count too: an entry leaves the list only through abort_tracked_tasks.
std::size_t tracked_task_count() {
    std::lock_guard lock(g_handles_mutex);
    return g_handles.size();
}

boost::asio::awaitable<bool> being_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace korvane
