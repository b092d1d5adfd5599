#include "proxy/relay.hpp"

#include <array>
#include <exception>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {

// Small on purpose: a relay lives as long as its connection, and there are many connections.
constexpr size_t kCopyBuffer = 1024;

// Thrown inside a direction so that the parallel group stops the other one.
struct DirectionFailed {
    Error error;
};

template <class T>
T take(Result<T>&& r) {
    if (!r) throw DirectionFailed{std::move(r).error()};
    return std::move(r).value();
}
void take(Result<void>&& r) {
    if (!r) throw DirectionFailed{std::move(r).error()};
}

asio::awaitable<uint64_t> copy_direction(AsyncStream& from, AsyncStream& to) {
    std::array<uint8_t, kCopyBuffer> buf;
    uint64_t count = 0;
    bool unflushed = false;
    for (;;) {
        // The reader may keep us waiting: whatever was written goes out first.
        if (unflushed) {
            take(co_await to.flush());
            unflushed = false;
        }
        size_t n = take(co_await from.read_some(asio::buffer(buf)));
        if (n == 0) break;
        for (size_t off = 0; off < n;) {
            size_t w = take(co_await to.write_some(asio::buffer(buf.data() + off, n - off)));
            if (w == 0) throw DirectionFailed{Error(std::string(kWriteZero))};
            off += w;
            count += w;
        }
        unflushed = true;
    }
    take(co_await to.flush());
    take(co_await to.shutdown());
    co_return count;
}

Error failure_of(const std::exception_ptr& ex) {
    try {
        std::rethrow_exception(ex);
    } catch (DirectionFailed& f) {
        return std::move(f.error);
    } catch (const boost::system::system_error& e) {
        return io_error(e.code());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

using Counts = Result<std::pair<uint64_t, uint64_t>>;
// What the spawned steps give: co_spawn needs a default-constructible value.
using MaybeCounts = std::optional<Counts>;

// Runs on the relay's strand, where the directions start inline: neither can be cancelled
// before it has begun (with Boost 1.81 such a coroutine throws out of its entry point and
// never completes), and a cancelled one is always suspended when the cancellation arrives.
asio::awaitable<MaybeCounts> both_directions(AsyncStream& a, AsyncStream& b) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, ex_ab, ab, ex_ba, ba] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, copy_direction(a, b), asio::deferred),
                                                         asio::co_spawn(ex, copy_direction(b, a), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    if (ex_ab || ex_ba) {
        // The direction that failed first; the other one only saw itself being stopped.
        bool ab_first = ex_ab && (!ex_ba || order[0] == 0);
        co_return Counts(failure_of(ab_first ? ex_ab : ex_ba));
    }
    co_return Counts(std::pair{ab, ba});
}

// The caller's cancellation, handed to the directions on the strand once they exist.
struct RelayRun {
    explicit RelayRun(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal stop;
    bool started = false;
    bool stop_requested = false;

    void request_stop() {
        if (started)
            stop.emit(asio::cancellation_type::terminal);
        else
            stop_requested = true;
    }
};

// Spawned without a cancellation slot, so its own start and end are never cancelled.
asio::awaitable<MaybeCounts> relay_on_strand(AsyncStream& a, AsyncStream& b, std::shared_ptr<RelayRun> run) {
    if (run->stop_requested) co_return Counts(io_error(asio::error::operation_aborted));
    run->started = true;
    co_return co_await asio::co_spawn(run->strand, both_directions(a, b),
                                      asio::bind_cancellation_slot(run->stop.slot(), asio::use_awaitable));
}

}  // namespace

asio::awaitable<Counts> relay_bidirectional(AsyncStream& a, AsyncStream& b) {
    // One strand: the two directions never run at the same time, so each stream sees one caller.
    auto run = std::make_shared<RelayRun>(asio::make_strand(co_await asio::this_coro::executor));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return io_error(asio::error::operation_aborted);
    if (state.slot().is_connected())
        state.slot().assign([run](asio::cancellation_type) {
            asio::dispatch(run->strand, [run] { run->request_stop(); });
        });
    auto counts = co_await asio::co_spawn(run->strand, relay_on_strand(a, b, run),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::move(*counts);
}

}  // namespace korvane::proxy
