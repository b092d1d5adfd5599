#include "proxy/relay.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net.hpp"
#include "proxy/end_relay.hpp"
#include "proxy/relay_completion.hpp"
#include "utils/countdown_latch.hpp"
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
constexpr size_t kCopyBuffer = kRelayBuffer;
// A direction task whose buffer a read fills takes a larger one and keeps reading into it while
// the reader has bytes at hand: streams on this road are ciphered or framed, where a step is also
// a record or a chunk on the wire and its authentication, so a busy one moves in few large steps.
// Before a reader that can wait holding no buffer (`wait_readable`) is waited for, the large
// buffer goes, and it comes back once bytes are there; after a reader that can not, it goes after
// a read that does not fill it, as the small one waits. Either way an idle connection keeps 1 KiB
// a direction.
constexpr size_t kBusyCopyBuffer = 64 * 1024;

Error aborted() { return io_error(asio::error::operation_aborted); }

// The large buffer of a busy direction. Where `to` lends room in its next write, bytes are read
// straight into it and committed there: a framing stream would otherwise copy every step into a
// buffer of its own. Else it is the relay's own buffer.
class BusyBuffer {
public:
    BusyBuffer(AsyncStream& to, size_t size) : to_(to), size_(size) {}

    bool held() const { return own_ || loan_; }
    void drop() {
        own_.reset();
        loan_.reset();
    }
    // Takes one unless one is held; a loan may wait as a write to `to` would.
    asio::awaitable<Result<asio::mutable_buffer>> take() {
        if (!held()) {
            taps_ = DirectPath{};
            if (to_.lends_writes(taps_)) {
                KV_CO_TRY_ASSIGN(loan_, co_await to_.lend_write());
            }
            if (!loan_) own_.reset(new uint8_t[size_]);
        }
        co_return room();
    }
    asio::mutable_buffer room() const {
        if (!loan_) return asio::mutable_buffer(own_.get(), size_);
        auto lent = loan_->room();
        return asio::mutable_buffer(lent.data(), std::min(lent.size(), size_));
    }
    bool lent() const { return loan_ != nullptr; }
    // The first `n` bytes read into the lent room leave; the loan is spent.
    Result<void> commit(size_t n) {
        auto loan = std::move(loan_);
        KV_TRY(loan->commit(n));
        taps_.tell_written(n);
        return {};
    }

private:
    AsyncStream& to_;
    size_t size_;
    std::unique_ptr<uint8_t[]> own_;
    std::unique_ptr<WriteLoan> loan_;
    DirectPath taps_;  // the layers of `to` that watch what a loan commits
};

using MaybeCount = std::optional<Result<uint64_t>>;

// A direction that is told to stop before it has begun ends at once: with Boost 1.81 a coroutine
// cancelled before it first runs would never complete, so nobody cancels it before `started`.
// `read_failed` tells whether a failure came from `from` rather than from `to`.
asio::awaitable<MaybeCount> copy_direction(AsyncStream& from, AsyncStream& to, const bool& stop_requested,
                                           bool& started, bool& read_failed) {
    if (stop_requested) co_return Result<uint64_t>(aborted());
    started = true;
    std::array<uint8_t, kCopyBuffer> small;
    const size_t limit = to.relay_step_limit();
    BusyBuffer busy(to, limit ? std::clamp(limit, kCopyBuffer, kBusyCopyBuffer) : kBusyCopyBuffer);
    uint64_t count = 0;
    bool unflushed = false;
    bool more = false;       // the last write told `to` that more was coming
    bool large = false;      // reads go into the busy buffer
    bool filled = false;     // the last read filled its buffer
    bool bare_wait = true;   // `from` waits holding no buffer, until it says it can not
    for (;;) {
        // What `from` holds in memory goes on from where it lies, not through a buffer of ours.
        DirectPath held_taps;
        if (auto held = from.held_bytes(held_taps); held.size() > 0) {
            KV_CO_TRY_ASSIGN(size_t w, co_await to.write_some_more(held));
            if (w == 0) co_return Result<uint64_t>(Error(std::string(kWriteZero)));
            from.consume_held(w);
            held_taps.tell_read(w);
            count += w;
            unflushed = true;
            more = true;
            continue;
        }
        std::optional<Result<size_t>> got;
        bool probed = false;  // `from` was asked what it has at hand
        bool waited = false;  // `from` has just waited for bytes
        if (large && bare_wait) {
            // After a read that did not fill the buffer the reader had no more at hand: it is
            // waited for at once rather than asked again.
            if (filled) {
                KV_CO_TRY_ASSIGN(auto room, co_await busy.take());
                got = from.read_waiting(room);
            }
            probed = true;
            if (!got) {
                // Nothing at hand: whatever was written goes out, and the wait holds no buffer.
                if (unflushed && from.buffered() == 0) {
                    KV_CO_TRY(co_await to.flush());
                    unflushed = false;
                }
                busy.drop();
                auto w = co_await from.wait_readable();
                if (!w) {
                    read_failed = true;
                    co_return Result<uint64_t>(std::move(w).error());
                }
                const bool bare = *w;
                waited = bare;
                bare_wait = bare;
                if (bare) {
                    // What came is taken with whatever more is at hand by now.
                    KV_CO_TRY_ASSIGN(auto room, co_await busy.take());
                    got = from.read_waiting(room);
                }
            }
        }
        if (large && !bare_wait && !filled) large = false;
        if (!large)
            busy.drop();
        else if (!busy.held())
            KV_CO_TRY(co_await busy.take());
        auto room = large ? busy.room() : asio::buffer(small);
        // What `to` keeps back for the next bytes waits only while the reader has them at hand.
        if (!got && more && !probed) got = from.read_waiting(room);
        if (!got) {
            // The reader may keep us waiting: whatever was written goes out first. One that holds
            // bytes in memory never waits.
            if (unflushed && from.buffered() == 0) {
                KV_CO_TRY(co_await to.flush());
                unflushed = false;
            }
            auto r = co_await from.read_some(room);
            got = std::move(r);
        }
        if (!*got) {
            read_failed = true;
            co_return Result<uint64_t>(std::move(*got).error());
        }
        size_t n = **got;
        if (n == 0) break;
        // More is at hand when the reader still holds bytes in memory, or may be when it is a plain
        // socket, which tells at once; behind any other reader the hint would cost a flush a read.
        DirectPath plain;
        more = n == room.size() && (from.buffered() > 0 || from.direct_path(plain));
        const auto* data = static_cast<const uint8_t*>(room.data());
        if (busy.lent()) {  // only a large step holds one
            KV_CO_TRY(busy.commit(n));
            count += n;
        } else {
            for (size_t off = 0; off < n;) {
                KV_CO_TRY_ASSIGN(size_t w, co_await write_some_hinted(to, asio::buffer(data + off, n - off), more));
                if (w == 0) co_return Result<uint64_t>(Error(std::string(kWriteZero)));
                off += w;
                count += w;
            }
        }
        unflushed = true;
        filled = n == room.size();
        if (!large && filled)
            large = true;
        else if (waited && n < kCopyBuffer)
            large = false;  // what came after a wait fits the small buffer: a peer that talks, not one that streams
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
    RelayJoin(const asio::any_io_executor& ex, AsyncStream& a, AsyncStream& b) : done(2), ex_(ex) {
        ends_[0] = &a;
        ends_[1] = &b;
    }

    const asio::any_io_executor& executor() const { return ex_; }

    // GCC 12 at -O2 pairs the aligned_alloc of Asio's frame allocator with the frame's member
    // operator delete, which hands the block back to that allocator, and warns of a mismatch
    // (-Wmismatched-new-delete): false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
    void start() {
        for (int i = 0; i < 2; ++i) {
            auto self = shared_from_this();
            asio::co_spawn(ex_, copy_direction(*ends_[i], *ends_[1 - i], stop_requested_, started_[i], read_failed_[i]),
                           asio::bind_cancellation_slot(stop_[i].slot(), [self, i](std::exception_ptr e,
                                                                                               MaybeCount r) {
                               // A direction that threw leaves co_spawn's empty default.
                               if (e || !r) {
                                   self->finished(i, e ? failure_of(e) : Error("relay direction gave no result"));
                                   return;
                               }
                               self->finished(i, std::move(*r));
                           }));
        }
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    // Stops whatever still runs.
    void stop_all() {
        stop_requested_ = true;
        for (int i = 0; i < 2; ++i)
            if (started_[i] && !ended_[i]) stop_[i].emit(asio::cancellation_type::terminal);
    }

    // Once `done` is at zero.
    Result<Counts> outcome() {
        if (first_failed_ >= 0) return std::move(*results_[first_failed_]).error();
        return Counts{results_[0]->value(), results_[1]->value()};
    }

    CountdownLatch done;  // a direction each

private:
    void finished(int i, Result<uint64_t> r) {
        ended_[i] = true;
        if (!r && first_failed_ < 0) {
            // The first failure ends the relay; the other direction only sees itself stopped.
            first_failed_ = i;
            if (r.error().is(ErrorKind::reset)) reset_side_ = read_failed_[i] ? i : 1 - i;
            stop_all();
        }
        results_[i] = std::move(r);
        // Once both have ended, neither direction touches the streams any more.
        if (ended_[0] && ended_[1] && reset_side_ >= 0) ends_[1 - reset_side_]->close_with_reset();
        done.count_down();
    }

    asio::any_io_executor ex_;
    AsyncStream* ends_[2];
    asio::cancellation_signal stop_[2];
    bool started_[2] = {false, false};
    bool ended_[2] = {false, false};
    bool read_failed_[2] = {false, false};
    bool stop_requested_ = false;
    int first_failed_ = -1;
    int reset_side_ = -1;  // the side whose reset ended the relay: the other is reset in turn
    std::optional<Result<uint64_t>> results_[2];
};

namespace {

asio::awaitable<Result<Counts>> relay_streams(AsyncStream& a, AsyncStream& b, std::shared_ptr<RelayStop> stop) {
    auto ex = co_await asio::this_coro::executor;
    if (!is_serialised(ex)) ex = asio::make_strand(ex);
    if (co_await being_cancelled()) co_return aborted();

    auto join = std::make_shared<RelayJoin>(ex, a, b);
    auto stop_join = [join] { asio::dispatch(join->executor(), [join] { join->stop_all(); }); };
    asio::dispatch(ex, [join] { join->start(); });
    if (stop) stop->attach(stop_join);

    const bool ended = co_await join->done.wait();
    if (!ended) {
        // Our caller gave up; the directions still use both streams, so they end before we do.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        stop_join();
        (void)co_await join->done.wait();
    }
    if (stop) stop->detach();
    if (!ended) co_return aborted();
    co_return join->outcome();
}

// Two plain sockets relayed by completion handlers on one serialised executor. While a direction
// waits for its socket to become readable it holds no buffer: bytes are read into a buffer of the
// thread's, and only what the other socket does not take at once is kept until it can.
class DirectRelay final : public std::enable_shared_from_this<DirectRelay>, public HandlerRelayOutcome {
public:
    DirectRelay(const DirectPath& a, const DirectPath& b, std::shared_ptr<RelayStop> stop)
        : HandlerRelayOutcome(std::move(stop)), sides_{a, b} {}

    template <class H>
    void start(H handler) {
        auto ex = asio::get_associated_executor(handler, sides_[0].socket->get_executor());
        begin(ex, std::make_unique<RelayCompletionOf<H>>(std::move(handler)));
    }

    // With nobody waiting: `done` runs on the relay's executor when it ends.
    void start_detached(std::function<void(Result<Counts>)> done) {
        begin(sides_[0].socket->get_executor(), std::make_unique<RelayCallbackCompletion>(std::move(done)));
    }

private:
    void begin(const asio::any_io_executor& ex, std::unique_ptr<RelayCompletion> completion) {
        ex_ = is_serialised(ex) ? ex : asio::any_io_executor(asio::make_strand(ex));
        completion_ = std::move(completion);
        attach_stops(shared_from_this());
        // Started at once where the caller runs on the relay's own executor: a turn through the
        // scheduler first would cost the loop a poll. The end is told only once the start has returned.
        if (running_in(ex_)) {
            starting_ = true;
            first_steps();
            starting_ = false;
            return;
        }
        asio::post(ex_, [self = shared_from_this()] { self->first_steps(); });
    }

    static bool running_in(const asio::any_io_executor& ex) {
        const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        return strand != nullptr && strand->running_in_this_thread();
    }

    // The far side (b), connected just now, has heard nothing yet and waits rather than reads first:
    // a wait finds what is there already, and a read would fail for nothing.
    void first_steps() {
        resume(0, {});
        if (stopping_)
            resume(1, {});
        else
            wait(1, asio::socket_base::wait_read);
    }

    struct Direction {
        std::unique_ptr<std::array<uint8_t, kCopyBuffer>> held;  // read, not yet written
        uint16_t held_from = 0, held_to = 0;
        bool held_more = false;  // the held bytes came from a read that filled the buffer
        bool kept_back = false;  // the last send went with MSG_MORE: part of a segment may wait
        bool ended = false;
        uint64_t count = 0;
    };

    void stop_all() override {
        if (std::exchange(stopping_, true)) return;
        // Each direction still running waits on one of the two, or has a turn queued that sees `stopping_`.
        boost::system::error_code ignored;
        for (auto& side : sides_) side.socket->cancel(ignored);
    }

    void resume(int i, const boost::system::error_code& ec) {
        if (stopping_ || ec == asio::error::operation_aborted) return end(i, aborted());
        if (ec) return end(i, io_error(ec));
        pump(i);
    }

    void wait(int i, asio::socket_base::wait_type what) {
        auto& socket = what == asio::socket_base::wait_read ? *sides_[i].socket : *sides_[1 - i].socket;
        auto on_ready = [self = shared_from_this(), i](boost::system::error_code ec) { self->resume(i, ec); };
        // A socket of our own executor needs no binding, and its waits are smaller without one.
        if (socket.get_executor() == ex_)
            socket.async_wait(what, std::move(on_ready));
        else
            socket.async_wait(what, asio::bind_executor(ex_, std::move(on_ready)));
    }

    void pump(int i) {
        static thread_local std::array<uint8_t, kCopyBuffer> scratch;
        auto& d = dirs_[i];
        auto& to = *sides_[1 - i].socket;
        boost::system::error_code ec;
        // TCP_NODELAY would put every step on the wire as a segment of its own: while reads fill the
        // buffer, sends go with MSG_MORE, and a short read (its send goes without) or a reader
        // with nothing more pushes what waits.
        auto send = [&](const uint8_t* p, size_t len, bool more) {
            d.kept_back = more;
            return to.send(asio::buffer(p, len), more ? platform::send_more_flag() : 0, ec);
        };
        for (unsigned step = 0; step < kEagerSteps; ++step) {
            if (d.held) {
                size_t w = send(d.held->data() + d.held_from, d.held_to - d.held_from, d.held_more);
                if (would_block(ec)) return wait(i, asio::socket_base::wait_write);
                if (ec) return fail(i, 1 - i, ec);
                if (w == 0) return end(i, Error(std::string(kWriteZero)));
                written(i, w);
                d.held_from = static_cast<uint16_t>(d.held_from + w);
                if (d.held_from == d.held_to) d.held.reset();
                continue;
            }
            size_t n = sides_[i].socket->read_some(asio::buffer(scratch), ec);
            if (would_block(ec)) {
                if (std::exchange(d.kept_back, false)) push_held_back(to);
                return wait(i, asio::socket_base::wait_read);
            }
            if (ec == asio::error::eof) return finish(i);
            if (ec) return fail(i, i, ec);
            sides_[i].tell_read(n);
            const bool more = n == scratch.size();
            size_t w = send(scratch.data(), n, more);
            if (would_block(ec)) {
                w = 0;
            } else if (ec) {
                return fail(i, 1 - i, ec);
            } else if (w == 0) {
                return end(i, Error(std::string(kWriteZero)));
            }
            if (w > 0) written(i, w);
            if (w < n) {
                d.held = std::make_unique<std::array<uint8_t, kCopyBuffer>>();
                std::memcpy(d.held->data(), scratch.data() + w, n - w);
                d.held_from = 0;
                d.held_to = static_cast<uint16_t>(n - w);
                d.held_more = more;
                return wait(i, asio::socket_base::wait_write);
            }
        }
        // A busy connection lets the others on this thread have their turn.
        asio::post(ex_, [self = shared_from_this(), i] { self->resume(i, {}); });
    }

    void written(int i, size_t n) {
        dirs_[i].count += n;
        const DirectPath& to = sides_[1 - i];
        to.tell_written(n);
    }

    // Direction `i` failed on side `side`'s socket.
    void fail(int i, int side, const boost::system::error_code& ec) {
        Error e = io_error(ec);
        if (!failure_ && e.is(ErrorKind::reset)) reset_side_ = side;
        end(i, std::move(e));
    }

    // The reader has ended: so does the other socket's sending side.
    void finish(int i) {
        auto ec = shutdown_send(*sides_[1 - i].socket);
        if (ec) return end(i, io_error(ec));
        end(i, Result<void>{});
    }

    void end(int i, Result<void> r) {
        dirs_[i].held.reset();
        dirs_[i].ended = true;
        note(std::move(r));
        if (!dirs_[0].ended || !dirs_[1].ended) return;
        // No wait is pending on either socket any more.
        if (reset_side_ >= 0) close_with_reset(*sides_[1 - reset_side_].socket);
        Counts counts{dirs_[0].count, dirs_[1].count};
        if (starting_) return asio::post(ex_, [self = shared_from_this(), counts] { self->deliver(counts); });
        deliver(counts);
    }

    DirectPath sides_[2];
    Direction dirs_[2];
    bool stopping_ = false;
    bool starting_ = false;  // inside the start, where the end must not be told yet
    int reset_side_ = -1;  // the side whose reset ended the relay: the other is reset in turn
};

template <class Token>
auto async_direct_relay(std::shared_ptr<DirectRelay> relay, Token&& token) {
    return asio::async_initiate<Token, void(Result<Counts>)>(
        [relay](auto handler) { relay->start(std::move(handler)); }, token);
}

// Only to answer a caller that has given up before the start, as every relay does, with an error.
asio::awaitable<Result<Counts>> relay_direct(std::shared_ptr<DirectRelay> relay) {
    if (co_await being_cancelled()) co_return aborted();
    // Not `co_return co_await`: GCC 12 miscompiles that for this operation.
    Result<Counts> r = co_await async_direct_relay(std::move(relay), asio::use_awaitable);
    co_return r;
}

}  // namespace

bool relay_detached(AsyncStream& a, AsyncStream& b, std::shared_ptr<RelayStop> stop,
                    std::function<void(Result<Counts>)> done) {
    DirectPath pa, pb;
    if (a.direct_path(pa) && b.direct_path(pb)) {
        std::make_shared<DirectRelay>(pa, pb, std::move(stop))->start_detached(std::move(done));
        return true;
    }
    if (auto pair = end_pair(a, b)) {
        relay_end_pair_detached(*pair, std::move(stop), std::move(done));
        return true;
    }
    return false;
}

asio::awaitable<Result<Counts>> relay_bidirectional(AsyncStream& a, AsyncStream& b, std::shared_ptr<RelayStop> stop) {
    DirectPath pa, pb;
    if (a.direct_path(pa) && b.direct_path(pb))
        return relay_direct(std::make_shared<DirectRelay>(pa, pb, std::move(stop)));
    if (auto pair = end_pair(a, b)) return relay_end_pair(*pair, std::move(stop));
    return relay_streams(a, b, std::move(stop));
}

}  // namespace korvane::proxy
