#include "proxy/relay.hpp"

#include <array>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using Counts = std::pair<uint64_t, uint64_t>;

void RelayStop::stop() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(stopped_, true)) return;
        fn = on_stop_;
    }
    if (fn) fn();
}

void RelayStop::attach(std::function<void()> on_stop) {
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        on_stop_ = on_stop;
        stopped = stopped_;
    }
    if (stopped) on_stop();
}

void RelayStop::detach() {
    std::lock_guard lock(mutex_);
    on_stop_ = nullptr;
}

namespace {

// Small on purpose: a relay lives as long as its connection, and there are many connections.
constexpr size_t kCopyBuffer = 1024;

Error aborted() { return io_error(asio::error::operation_aborted); }

using MaybeCount = std::optional<Result<uint64_t>>;

// A direction that is told to stop before it has begun ends at once: with Boost 1.81 a coroutine
// cancelled before it first runs would never complete, so nobody cancels it before `started`.
asio::awaitable<MaybeCount> copy_direction(AsyncStream& from, AsyncStream& to, const bool& stop_requested,
                                           bool& started) {
    if (stop_requested) co_return Result<uint64_t>(aborted());
    started = true;
    std::array<uint8_t, kCopyBuffer> buf;
    uint64_t count = 0;
    bool unflushed = false;
    for (;;) {
        // The reader may keep us waiting: whatever was written goes out first.
        if (unflushed) {
            KV_CO_TRY(co_await to.flush());
            unflushed = false;
        }
        KV_CO_TRY_ASSIGN(size_t n, co_await from.read_some(asio::buffer(buf)));
        if (n == 0) break;
        for (size_t off = 0; off < n;) {
            KV_CO_TRY_ASSIGN(size_t w, co_await to.write_some(asio::buffer(buf.data() + off, n - off)));
            if (w == 0) co_return Result<uint64_t>(Error(std::string(kWriteZero)));
            off += w;
            count += w;
        }
        unflushed = true;
    }
    KV_CO_TRY(co_await to.flush());
    KV_CO_TRY(co_await to.shutdown());
    co_return Result<uint64_t>(count);
}

Error failure_of(const std::exception_ptr& ex) {
    try {
        std::rethrow_exception(ex);
    } catch (const boost::system::system_error& e) {
        return io_error(e.code());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// Whether completions on `ex` never run at the same time, so that the two directions, which share
// both streams, can be left to it without a strand of their own.
bool is_serialised(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
           ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

}  // namespace

// The two directions of one relay, each a task of its own on one serialised executor; every
// member is touched only there. The relay's caller only waits on `done`, which is thread-safe.
class RelayJoin : public std::enable_shared_from_this<RelayJoin> {
public:
    RelayJoin(const asio::any_io_executor& ex, AsyncStream& a, AsyncStream& b) : done(ex, 1), ex_(ex) {
        ends_[0] = &a;
        ends_[1] = &b;
    }

    const asio::any_io_executor& executor() const { return ex_; }

    void start() {
        for (int i = 0; i < 2; ++i) {
            auto self = shared_from_this();
            asio::co_spawn(ex_, copy_direction(*ends_[i], *ends_[1 - i], stop_requested_, started_[i]),
                           asio::bind_cancellation_slot(stop_[i].slot(), [self, i](std::exception_ptr e,
                                                                                               MaybeCount r) {
                               self->finished(i, e ? Result<uint64_t>(failure_of(e)) : std::move(*r));
                           }));
        }
    }

    // Stops whatever still runs.
    void stop_all() {
        stop_requested_ = true;
        for (int i = 0; i < 2; ++i)
            if (started_[i] && !ended_[i]) stop_[i].emit(asio::cancellation_type::terminal);
    }

    // Once `done` has rung.
    Result<Counts> outcome() {
        if (first_failed_ >= 0) return std::move(*results_[first_failed_]).error();
        return Counts{results_[0]->value(), results_[1]->value()};
    }

    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;

private:
    void finished(int i, Result<uint64_t> r) {
        ended_[i] = true;
        if (!r && first_failed_ < 0) {
            // The first failure ends the relay; the other direction only sees itself stopped.
            first_failed_ = i;
            stop_all();
        }
        results_[i] = std::move(r);
        if (ended_[0] && ended_[1]) done.try_send(boost::system::error_code{});
    }

    asio::any_io_executor ex_;
    AsyncStream* ends_[2];
    asio::cancellation_signal stop_[2];
    bool started_[2] = {false, false};
    bool ended_[2] = {false, false};
    bool stop_requested_ = false;
    int first_failed_ = -1;
    std::optional<Result<uint64_t>> results_[2];
};

asio::awaitable<Result<Counts>> relay_bidirectional(AsyncStream& a, AsyncStream& b, std::shared_ptr<RelayStop> stop) {
    auto ex = co_await asio::this_coro::executor;
    if (!is_serialised(ex)) ex = asio::make_strand(ex);
    if (co_await being_cancelled()) co_return aborted();

    auto join = std::make_shared<RelayJoin>(ex, a, b);
    auto stop_join = [join] { asio::dispatch(join->executor(), [join] { join->stop_all(); }); };
    asio::dispatch(ex, [join] { join->start(); });
    if (stop) stop->attach(stop_join);

    auto [ec] = co_await join->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // Our caller gave up; the directions still use both streams, so they end before we do.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        stop_join();
        co_await join->done.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    if (stop) stop->detach();
    if (ec) co_return aborted();
    co_return join->outcome();
}

}  // namespace korvane::proxy
