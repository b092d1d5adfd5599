#include "utils/runtime.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "utils/cpus.hpp"
#include "utils/log.hpp"
#include "utils/worker_counter.hpp"

namespace korvane {

namespace {
std::atomic<Runtime*> g_current{nullptr};
constexpr unsigned kMaxBlockingThreads = 512;
}  // namespace

// One thread runs each loop: the hint lets its scheduler skip waking others.
Runtime::Worker::Worker()
    : io(std::make_unique<boost::asio::io_context>(1)), work(boost::asio::make_work_guard(*io)) {}

Runtime::Runtime(unsigned blocking_threads) : blocking_(blocking_threads) {}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
    if (workers == 0) workers = usable_cpu_count();
    // Blocking work here is short (file reads, database opens): a few threads serve it.
    unsigned blocking = std::min(kMaxBlockingThreads, std::max(4u, workers));
    std::unique_ptr<Runtime> rt;
    try {
        rt.reset(new Runtime(blocking));
        for (unsigned i = 0; i < workers; ++i) rt->workers_.push_back(std::make_unique<Worker>());
        for (unsigned i = 0; i < workers; ++i) {
            rt->workers_[i]->thread = std::thread([io = rt->workers_[i]->io.get(), i] {
                set_worker_slot(i);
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
        if (rt) rt->shutdown();
        return Error("failed to build the asynchronous runtime", {Error::from_code(e.code()).message()});
    }
    g_current.store(rt.get());
    return rt;
}

boost::asio::io_context& Runtime::next_worker() {
    return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io;
}

Runtime::Placement Runtime::place_connection(std::optional<size_t> own) {
    // Reused by each accepting thread: a placement allocates nothing.
    thread_local std::vector<size_t> held;
    held.resize(workers_.size());
    // Counted only if the chosen worker still holds what was read: two listeners placing at once
    // would otherwise both take the same one.
    for (size_t attempt = 0;; ++attempt) {
        for (size_t i = 0; i < workers_.size(); ++i) held[i] = connections_held(i);
        const size_t i = place_by_load(held, own);
        auto& count = workers_[i]->held.value;
        if (attempt >= 4 * workers_.size()) return Placement{workers_[i]->io.get(), i, ConnectionLease(count)};
        size_t seen = held[i];
        if (count.compare_exchange_strong(seen, seen + 1, std::memory_order_relaxed))
            return Placement{workers_[i]->io.get(), i, ConnectionLease(count, ConnectionLease::Counted{})};
    }
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& w : workers_) {
        w->work.reset();
        w->io->stop();
    }
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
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
