#pragma once
// The process's asynchronous runtime: one event loop per usable CPU, each an io_context run by a
// thread of its own, and a bounded pool for blocking work (file I/O, database opens).
//
// A connection lives on one worker from accept to close, with everything it starts (lookups,
// the relay, its UDP flows): its handlers never wake another thread and its bytes stay in one
// core's cache. Each loop has the concurrency hint 1, so its scheduler never hands work to
// another thread. Long-lived tasks (async_main, listeners, the API, updaters) run on the first.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/error.hpp"
#include "utils/worker_load.hpp"

namespace korvane {

class Runtime {
public:
    // Starts the worker threads; `workers` 0 means one per CPU the process may run on.
    static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first worker's loop.
    boost::asio::io_context& io() { return *workers_.front()->io; }
    size_t worker_count() const { return workers_.size(); }
    boost::asio::io_context& worker(size_t i) { return *workers_[i]->io; }
    // The loop for the next long-lived task that may run anywhere: the workers in turn.
    boost::asio::io_context& next_worker();

    // Where the next accepted connection runs: the worker that holds fewest (`own`, the accepting
    // worker, among equals), which counts it from now until the lease goes.
    struct Placement {
        boost::asio::io_context* io;
        size_t worker;
        ConnectionLease lease;
    };
    Placement place_connection(std::optional<size_t> own = std::nullopt);
    // Connections worker `i` holds now.
    size_t connections_held(size_t i) const { return workers_[i]->held.value.load(std::memory_order_relaxed); }
    boost::asio::thread_pool& blocking() { return blocking_; }

    // Stops the workers; pending tasks are dropped.
    void shutdown();

    // The runtime of this process (set by build, cleared by the destructor).
    static Runtime& current();
    static bool exists();

private:
    struct Worker {
        Worker();
        // Before the loop, so that it outlives the leases of handlers the loop drops.
        struct alignas(64) Held {
            std::atomic<size_t> value{0};
        } held;
        std::unique_ptr<boost::asio::io_context> io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        std::thread thread;
    };

    explicit Runtime(unsigned blocking_threads);
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<size_t> next_{0};
    boost::asio::thread_pool blocking_;
    bool stopped_ = false;
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
template <class Fn>
auto run_blocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn>> {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(Runtime::current().blocking(), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
        fn();
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
    } else {
        auto result = fn();
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        co_return result;
    }
}

}  // namespace korvane
