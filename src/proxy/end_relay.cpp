#include "proxy/end_relay.hpp"

#include <array>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net.hpp"
#include "proxy/relay_completion.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using Counts = std::pair<uint64_t, uint64_t>;

namespace {

// Both directions step through one buffer of the thread's: a step ends before the next begins.
// Large, since it costs nothing per connection; towards the end a step reads no more from the
// socket than the end takes at once, so nothing is left over to keep.
constexpr size_t kStep = 64 * 1024;

Error aborted() { return io_error(asio::error::operation_aborted); }

// The end and the socket, relayed by handlers on the end's executor. Direction i moves the bytes
// of side i to the other side. Towards the socket a step peeks at what the end has, and the end
// lets go only of what the socket took; towards the end a step reads only what the end takes.
// Only when the end takes less than it offered are the rest kept until it can take more.
class EndRelay final : public std::enable_shared_from_this<EndRelay>,
                       private HandlerEnd::Listener,
                       public HandlerRelayOutcome {
public:
    EndRelay(const EndPair& p, std::shared_ptr<RelayStop> stop)
        : HandlerRelayOutcome(std::move(stop)), pair_(p), end_(p.end), socket_(*p.socket.socket), e_(p.end_side),
          s_(1 - p.end_side) {}

    void begin(std::unique_ptr<RelayCompletion> completion) {
        ex_ = end_->executor();
        completion_ = std::move(completion);
        self_ = shared_from_this();
        attach_stops(self_);
        end_->listen(this);
        // Never inside the initiation: the handler must not run before it has returned. The socket,
        // connected just now, is waited for rather than read: a wait finds what is there already.
        asio::post(ex_, [self = shared_from_this()] {
            self->resume(self->e_, {});
            if (self->stopping_)
                self->resume(self->s_, {});
            else
                self->wait_socket(self->s_, asio::socket_base::wait_read);
        });
    }

private:
    struct Direction {
        std::unique_ptr<uint8_t[]> held;  // read from the socket, not yet taken by the end
        size_t held_from = 0, held_to = 0;
        bool kept_back = false;     // the last send went with MSG_MORE: part of a segment may wait
        bool waiting_end = false;   // for a call of the listener
        bool ended = false;
        uint64_t count = 0;
    };

    void ready(bool readable) override {
        auto& d = dirs_[readable ? e_ : s_];
        if (!d.waiting_end) return;
        // An acknowledgement that leaves no room yet is not worth a turn.
        if (!readable && !d.held) {
            if (auto room = end_->write_room(); room && *room == 0) return;
        }
        d.waiting_end = false;
        // Called from within the end's own work: the step runs after it.
        asio::post(ex_, [self = shared_from_this(), i = readable ? e_ : s_] { self->resume(i, {}); });
    }

    void stop_all() override {
        if (std::exchange(stopping_, true)) return;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        for (int i = 0; i < 2; ++i) {
            if (std::exchange(dirs_[i].waiting_end, false))
                asio::post(ex_, [self = shared_from_this(), i] { self->resume(i, {}); });
        }
    }

    void resume(int i, const boost::system::error_code& ec) {
        if (stopping_ || ec == asio::error::operation_aborted) return end(i, aborted());
        if (ec) return end(i, io_error(ec));
        if (i == e_)
            to_socket();
        else
            to_end();
    }

    void wait_socket(int i, asio::socket_base::wait_type what) {
        auto on_ready = [self = shared_from_this(), i](boost::system::error_code ec) { self->resume(i, ec); };
        if (socket_.get_executor() == ex_)
            socket_.async_wait(what, std::move(on_ready));
        else
            socket_.async_wait(what, asio::bind_executor(ex_, std::move(on_ready)));
    }

    void wait_end(int i) { dirs_[i].waiting_end = true; }

    static std::array<uint8_t, kStep>& scratch() {
        static thread_local std::array<uint8_t, kStep> buf;
        return buf;
    }

    void to_socket() {
        auto& d = dirs_[e_];
        auto& buf = scratch();
        boost::system::error_code ec;
        for (unsigned step = 0; step < kEagerSteps; ++step) {
            auto got = end_->peek(asio::buffer(buf));
            if (!got) {
                // Nothing more at hand: what sends with MSG_MORE kept back goes now.
                if (std::exchange(d.kept_back, false)) push_held_back(socket_);
                return wait_end(e_);
            }
            if (!*got) return fail(e_, e_, std::move(*got).error());
            const size_t n = **got;
            if (n == 0) return finish(e_);
            // Sockets here have TCP_NODELAY: while the end offers more than a step, the kernel may
            // keep a part segment back for the next one.
            const bool more = n == buf.size();
            d.kept_back = more;
            size_t w = socket_.send(asio::buffer(buf.data(), n), more ? platform::send_more_flag() : 0, ec);
            if (would_block(ec)) return wait_socket(e_, asio::socket_base::wait_write);
            if (ec) return fail(e_, s_, io_error(ec));
            if (w == 0) return end(e_, Error(std::string(kWriteZero)));
            end_->consume(w);
            pair_.end_taps.tell_read(w);
            written(e_, w);
            if (w < n) return wait_socket(e_, asio::socket_base::wait_write);
        }
        asio::post(ex_, [self = shared_from_this(), i = e_] { self->resume(i, {}); });
    }

    void to_end() {
        auto& d = dirs_[s_];
        auto& buf = scratch();
        boost::system::error_code ec;
        for (unsigned step = 0; step < kEagerSteps; ++step) {
            if (d.held) {
                auto r = end_->try_write(asio::buffer(d.held.get() + d.held_from, d.held_to - d.held_from));
                if (!r) return wait_end(s_);
                if (!*r) return fail(s_, e_, std::move(*r).error());
                written(s_, **r);
                d.held_from += **r;
                if (d.held_from == d.held_to) d.held.reset();
                continue;
            }
            auto room = end_->write_room();
            if (!room) return fail(s_, e_, std::move(room).error());
            if (*room == 0) return wait_end(s_);
            size_t n = socket_.read_some(asio::buffer(buf.data(), std::min(*room, buf.size())), ec);
            if (would_block(ec)) return wait_socket(s_, asio::socket_base::wait_read);
            if (ec == asio::error::eof) return finish(s_);
            if (ec) return fail(s_, s_, io_error(ec));
            pair_.socket.tell_read(n);
            size_t w = 0;
            if (auto r = end_->try_write(asio::buffer(buf.data(), n))) {
                if (!*r) return fail(s_, e_, std::move(*r).error());
                w = **r;
            }
            if (w > 0) written(s_, w);
            if (w < n) {
                d.held.reset(new uint8_t[n - w]);
                std::memcpy(d.held.get(), buf.data() + w, n - w);
                d.held_from = 0;
                d.held_to = n - w;
                return wait_end(s_);
            }
        }
        asio::post(ex_, [self = shared_from_this(), i = s_] { self->resume(i, {}); });
    }

    void written(int i, size_t n) {
        dirs_[i].count += n;
        const DirectPath& to = i == e_ ? pair_.socket : pair_.end_taps;
        to.tell_written(n);
    }

    // Direction `i` failed on side `side`.
    void fail(int i, int side, Error e) {
        if (!failure_ && e.is(ErrorKind::reset)) reset_side_ = side;
        end(i, std::move(e));
    }

    // The reader of direction `i` has ended: so does the other side's sending direction.
    void finish(int i) {
        if (i == e_) {
            auto ec = shutdown_send(socket_);
            if (ec) return end(i, io_error(ec));
            return end(i, Result<void>{});
        }
        end(i, end_->shutdown_send());
    }

    void end(int i, Result<void> r) {
        dirs_[i].held.reset();
        dirs_[i].waiting_end = false;
        dirs_[i].ended = true;
        note(std::move(r));
        if (!dirs_[0].ended || !dirs_[1].ended) return;
        // Nothing waits on either side any more.
        end_->listen(nullptr);
        if (reset_side_ >= 0) pair_.streams[1 - reset_side_]->close_with_reset();
        auto keep = std::move(self_);
        deliver(Counts{dirs_[0].count, dirs_[1].count});
    }

    EndPair pair_;
    HandlerEnd* end_;
    asio::ip::tcp::socket& socket_;
    const int e_, s_;  // the end's side and the socket's
    Direction dirs_[2];
    bool stopping_ = false;
    int reset_side_ = -1;  // the side whose reset ended the relay: the other is reset in turn
    // Waits on the end hold nothing of the relay: it keeps itself until both directions end.
    std::shared_ptr<EndRelay> self_;
};

template <class Token>
auto async_end_relay(std::shared_ptr<EndRelay> relay, Token&& token) {
    return asio::async_initiate<Token, void(Result<Counts>)>(
        [relay](auto handler) {
            relay->begin(std::make_unique<RelayCompletionOf<decltype(handler)>>(std::move(handler)));
        },
        token);
}

}  // namespace

std::optional<EndPair> end_pair(AsyncStream& a, AsyncStream& b) {
    EndPair p;
    p.streams[0] = &a;
    p.streams[1] = &b;
    for (int side = 0; side < 2; ++side) {
        DirectPath taps;
        HandlerEnd* end = p.streams[side]->handler_end(taps);
        if (!end) continue;
        if (!p.streams[1 - side]->direct_path(p.socket)) return std::nullopt;
        p.end_side = side;
        p.end = end;
        p.end_taps = taps;
        return p;
    }
    return std::nullopt;
}

asio::awaitable<Result<Counts>> relay_end_pair(EndPair pair, std::shared_ptr<RelayStop> stop) {
    // A caller that has given up before the start is answered as every relay answers it.
    if (co_await being_cancelled()) co_return aborted();
    auto relay = std::make_shared<EndRelay>(pair, std::move(stop));
    // Not `co_return co_await`: GCC 12 miscompiles that for this operation.
    Result<Counts> r = co_await async_end_relay(std::move(relay), asio::use_awaitable);
    co_return r;
}

void relay_end_pair_detached(const EndPair& pair, std::shared_ptr<RelayStop> stop,
                             std::function<void(Result<Counts>)> done) {
    std::make_shared<EndRelay>(pair, std::move(stop))->begin(std::make_unique<RelayCallbackCompletion>(std::move(done)));
}

}  // namespace korvane::proxy
