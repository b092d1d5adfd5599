#include "utils/runtime.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace korvane {

namespace {
std::atomic<Runtime*> g_current{nullptr};
constexpr unsigned kMaxBlockingThreads = 512;
}  // namespace

Runtime::Runtime(unsigned blocking_threads)
    : io_(), work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    // Blocking work here is short (file reads, database opens): a few threads serve it.
    unsigned blocking = std::min(kMaxBlockingThreads, std::max(4u, workers));
    std::unique_ptr<Runtime> rt;
    try {
        rt.reset(new Runtime(blocking));
        for (unsigned i = 0; i < workers; ++i) {
            rt->workers_.emplace_back([io = &rt->io_] {
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (const std::exception& e) {
                        // A task that escaped with an exception must not take the worker down.
                        KLOG_ERROR("korvane::utils", "unexpected fault in a task: {}", e.what());
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        return Error("failed to build the asynchronous runtime", {Error::from_code(e.code()).message()});
    }
    g_current.store(rt.get());
    return rt;
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

Runtime::~Runtime() {
    shutdown();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() { return *g_current.load(); }
bool Runtime::exists() { return g_current.load() != nullptr; }

}  // namespace korvane
