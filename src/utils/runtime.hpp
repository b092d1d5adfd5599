#pragma once
// The process's asynchronous runtime: one io_context run by one thread per logical
// processor, and a bounded pool for blocking work (file I/O, database opens).

#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/error.hpp"

namespace korvane {

class Runtime {
public:
    // Starts the worker threads; `workers` 0 means one per logical processor.
    static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& blocking() { return blocking_; }

    // Stops the workers; pending tasks are dropped.
    void shutdown();

    // The runtime of this process (set by build, cleared by the destructor).
    static Runtime& current();
    static bool exists();

private:
    explicit Runtime(unsigned blocking_threads);
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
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
