#include "proxy/timeout.hpp"

#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/limit_anchor.hpp"

namespace korvane::proxy::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Limit;
using LimitPtr = std::shared_ptr<Limit>;

// Limits of one length on one loop, in the order they pass, under one timer set for the first.
struct LimitQueue {
    LimitQueue(Clock::duration s, const asio::any_io_executor& ex) : span(s), timer(ex) {}
    Clock::duration span;
    std::list<LimitPtr> waiting;
    asio::steady_timer timer;
    bool armed = false;
    unsigned turn = 0;  // of the timer's wait: an older one's handler is stale
};

// One limit being run: shared by the operation's coroutine and its loop's queue.
struct Limit {
    asio::any_io_executor ex;  // where the operation runs; `passed` and `over` are touched there only
    asio::cancellation_signal signal;
    bool passed = false;
    bool over = false;
    // Under the queues' lock.
    Clock::time_point due;
    LimitQueue* queue = nullptr;  // while it waits in one
    std::list<LimitPtr>::iterator at;
};

// A timer of its own for every limit would cost each operation that finishes in time its timer's
// cancelled wait: a handler queued for nothing, and with it one more poll of the loop. Limits of one
// length instead wait in one queue of their loop: an operation that finishes takes its limit out and
// nothing else, and the timer, finding the one it was set for gone, is set for the next. On a loop
// that is not one of the runtime's workers, which run as long as the process, an emptied queue lets
// its timer go, so that the loop can run out of work.
class LimitQueues final : public asio::execution_context::service {
public:
    using key_type = LimitQueues;
    static inline asio::execution_context::id id;

    explicit LimitQueues(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(const LimitPtr& limit, Clock::duration span, const asio::any_io_executor& timer_ex, bool worker) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        worker_ = worker;
        LimitQueue* q = nullptr;
        for (auto& each : queues_)
            if (each->span == span) q = each.get();
        if (q == nullptr) q = queues_.emplace_back(std::make_unique<LimitQueue>(span, timer_ex)).get();
        // Read under the lock, so that every queue stays in the order its limits pass.
        limit->due = Clock::now() + span;
        limit->at = q->waiting.insert(q->waiting.end(), limit);
        limit->queue = q;
        if (!q->armed) arm(*q);
    }

    void remove(Limit& limit) {
        std::lock_guard lock(mutex_);
        auto* q = std::exchange(limit.queue, nullptr);
        if (q == nullptr) return;
        q->waiting.erase(limit.at);
        if (q->waiting.empty() && q->armed && !worker_) {
            q->armed = false;
            ++q->turn;
            q->timer.cancel();
        }
    }

private:
    void arm(LimitQueue& q) {
        q.armed = true;
        const unsigned turn = ++q.turn;
        q.timer.expires_at(q.waiting.front()->due);
        q.timer.async_wait([this, &q, turn](boost::system::error_code ec) { on_due(q, turn, ec); });
    }

    void on_due(LimitQueue& q, unsigned turn, boost::system::error_code ec) {
        if (ec) return;  // let go, or the loop's end
        std::vector<LimitPtr> passed;
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || turn != q.turn) return;
            q.armed = false;
            auto now = Clock::now();
            while (!q.waiting.empty() && q.waiting.front()->due <= now) {
                q.waiting.front()->queue = nullptr;
                passed.push_back(std::move(q.waiting.front()));
                q.waiting.pop_front();
            }
            if (!q.waiting.empty()) arm(q);
        }
        for (auto& l : passed)
            asio::dispatch(l->ex, [l] {
                if (l->over) return;
                l->passed = true;
                l->signal.emit(asio::cancellation_type::terminal);
            });
    }

    // Before the loop's timer service goes: the timers must leave while that can still take them back.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        queues_.clear();
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<LimitQueue>> queues_;  // a few: one per length of limit in use
    bool worker_ = false;
    bool stopped_ = false;
};

// The loop itself rather than the first operation's strand, where it has one.
asio::any_io_executor timer_executor(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
    return ex;
}

}  // namespace

asio::awaitable<bool> finish_within(asio::awaitable<void> op, Clock::duration limit) {
    auto now = Clock::now();
    if (limit > Clock::time_point::max() - now) {
        co_await std::move(op);
        co_return true;
    }
    auto ex = co_await asio::this_coro::executor;
    const bool worker = note_limit_set(ex);
    auto l = std::make_shared<Limit>();
    l->ex = ex;
    auto& queues = asio::use_service<LimitQueues>(asio::query(ex, asio::execution::context));
    queues.add(l, limit, timer_executor(ex), worker);
    // Our caller's cancellation reaches the operation as the limit's does.
    asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
    if (caller.is_connected()) caller.assign([l](asio::cancellation_type type) { l->signal.emit(type); });
    std::exception_ptr thrown;
    try {
        co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(l->signal.slot(), asio::use_awaitable));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (caller.is_connected()) caller.clear();
    l->over = true;
    queues.remove(*l);
    if (thrown && !l->passed) {
        // An operation that throws does not finish in time: it only waits for its limit.
        asio::steady_timer timer(ex, l->due);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return !thrown && !l->passed;
}

}  // namespace korvane::proxy::detail
