/*
 * An in-memory QUIC connection pair, where bytes, streams and datagrams move through shared queues
 * instead of a network. Opening a stream creates its pipes and queues the other end on the peer,
 * whose accept call picks it up. Whoever changes shared state rings a bell afterwards, and the
 * waiting side loops to look at the state again. Both connections and their streams share one
 * link, whose closed flag ends those waits.
 */
#include "support/fake_quic.hpp"

#include <cstring>

#include <boost/asio/use_awaitable.hpp>

namespace korvane::test {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<void> FakeBell::wait() { co_await ch_.async_receive(asio::use_awaitable); }

// The first close wins: later calls neither replace the reason nor ring again. The flag is set
// before the bells, so a woken waiter finds it.
void FakeLink::close(Error why) {
    if (closed) return;
    closed = true;
    reason = std::move(why);
    if (auto c = a.lock()) c->wake_all();
    if (auto c = b.lock()) c->wake_all();
}

namespace {

Error fake_closed() { return Error(ErrorKind::reset, "connection lost"); }

// One end of a stream. A null pipe marks the direction this end lacks, as on one-way streams.
class FakeStream final : public quic::QuicStream {
public:
    FakeStream(std::shared_ptr<FakePipe> in, std::shared_ptr<FakePipe> out, std::shared_ptr<FakeLink> link, int64_t id)
        : in_(std::move(in)), out_(std::move(out)), link_(std::move(link)), id_(id) {}
    ~FakeStream() override {
        // Dropping a stream finishes what it was sending.
        if (out_ && !out_->fin) {
            out_->fin = true;
            out_->bell.ring();
        }
    }

    // The order of checks matters. A reset hides bytes still queued, while a finish or a closed
    // link shows only once the queue is drained. With 5 bytes written and then a shutdown, reads
    // into a 3-byte buffer return 3, 2 and then 0 for the end.
    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        if (!in_) co_return Error("not readable");
        for (;;) {
            if (in_->reset) co_return Error(ErrorKind::reset, "stream reset");
            if (!in_->data.empty()) {
                size_t n = std::min(buf.size(), in_->data.size());
                std::copy_n(in_->data.begin(), n, static_cast<uint8_t*>(buf.data()));
                in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
                co_return n;
            }
            if (in_->fin) co_return size_t{0};
            if (link_->closed) co_return fake_closed();
            co_await in_->bell.wait();
        }
    }
    // Takes the whole buffer at once, with no limit on what is queued, so a write never waits for
    // the reader.
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        if (!out_) co_return Error("not writable");
        if (link_->closed) co_return fake_closed();
        if (out_->fin) co_return Error("stream finished");
        auto* p = static_cast<const uint8_t*>(buf.data());
        out_->data.insert(out_->data.end(), p, p + buf.size());
        // Reads erase from `data`; this second copy keeps everything ever written.
        out_->written.insert(out_->written.end(), p, p + buf.size());
        out_->bell.ring();
        co_return buf.size();
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override {
        if (out_) {
            out_->fin = true;
            out_->bell.ring();
        }
        co_return Result<void>{};
    }
    int64_t id() const override { return id_; }
    // Affects only the sending direction, and the code is not passed on: the peer's reads fail
    // with a fixed error.
    void reset(uint64_t) override {
        if (out_) {
            out_->reset = true;
            out_->bell.ring();
        }
    }
    void stop(uint64_t) override {}

private:
    std::shared_ptr<FakePipe> in_;
    std::shared_ptr<FakePipe> out_;
    // Held by the stream itself, so the closed flag can still be read after both connections are
    // gone.
    std::shared_ptr<FakeLink> link_;
    int64_t id_;
};

}  // namespace

std::pair<std::shared_ptr<FakeQuicConnection>, std::shared_ptr<FakeQuicConnection>> FakeQuicConnection::pair(
    const asio::any_io_executor& ex) {
    static uint64_t next_id = 1;
    auto link = std::make_shared<FakeLink>();
    auto a = std::make_shared<FakeQuicConnection>(ex, link, next_id++);
    auto b = std::make_shared<FakeQuicConnection>(ex, link, next_id++);
    // The link refers to its ends weakly while they own it, so dropping a connection really frees
    // it. The ends can be filled in only once both exist.
    link->a = a;
    link->b = b;
    return {a, b};
}

FakeQuicConnection::FakeQuicConnection(asio::any_io_executor ex, std::shared_ptr<FakeLink> link, uint64_t id)
    : ex_(ex), link_(std::move(link)), id_(id), incoming_bell_(ex), uni_bell_(ex), datagram_bell_(ex) {
    stats.mtu = 1200;
}

// Null once the other end is gone. If `a` has expired, the caller must be `b`, and the null `a` is
// then the right answer.
std::shared_ptr<FakeQuicConnection> FakeQuicConnection::peer() const {
    auto a = link_->a.lock();
    if (a.get() == this) return link_->b.lock();
    return a;
}

void FakeQuicConnection::wake_all() {
    incoming_bell_.ring();
    uni_bell_.ring();
    datagram_bell_.ring();
    // These are the pipes this side reads from, held weakly, so pipes already freed are skipped.
    for (auto& w : pipes_)
        if (auto p = w.lock()) p->bell.ring();
}

// The peer can accept the stream at once, before anything is written to it. `up` carries bytes
// from the opener to the peer, `down` the other way.
awaitable<Result<quic::QuicStreamPtr>> FakeQuicConnection::open_bi() {
    if (link_->closed) co_return fake_closed();
    if (fail_open_bi) co_return Error("stream limit reached");
    auto other = peer();
    if (!other) co_return fake_closed();
    auto up = std::make_shared<FakePipe>(ex_);
    auto down = std::make_shared<FakePipe>(ex_);
    // Each pipe is registered with the side that reads it, because that is the side a close must
    // wake.
    pipes_.push_back(down);
    other->pipes_.push_back(up);
    bi_out.push_back(up);
    other->bi_out.push_back(down);
    // Both ends get the same id, drawn from the opener's counter, which one-way streams use too.
    int64_t sid = next_stream_id_++;
    other->incoming_bi_.push_back(std::make_unique<FakeStream>(up, down, link_, sid));
    other->incoming_bell_.ring();
    co_return quic::QuicStreamPtr(std::make_unique<FakeStream>(down, up, link_, sid));
}

// One pipe only: the opener's end refuses reads and the peer's end refuses writes.
awaitable<Result<quic::QuicStreamPtr>> FakeQuicConnection::open_uni() {
    if (link_->closed) co_return fake_closed();
    auto other = peer();
    if (!other) co_return fake_closed();
    auto up = std::make_shared<FakePipe>(ex_);
    other->pipes_.push_back(up);
    uni_out.push_back(up);
    int64_t sid = next_stream_id_++;
    other->incoming_uni_.push_back(std::make_unique<FakeStream>(up, nullptr, link_, sid));
    other->uni_bell_.ring();
    co_return quic::QuicStreamPtr(std::make_unique<FakeStream>(nullptr, up, link_, sid));
}

// The queue is looked at before the closed flag, so streams opened before a close can still be
// accepted.
awaitable<Result<quic::QuicStreamPtr>> FakeQuicConnection::accept_bi() {
    for (;;) {
        if (!incoming_bi_.empty()) {
            auto s = std::move(incoming_bi_.front());
            incoming_bi_.pop_front();
            co_return std::move(s);
        }
        if (link_->closed) co_return fake_closed();
        co_await incoming_bell_.wait();
    }
}

awaitable<Result<quic::QuicStreamPtr>> FakeQuicConnection::accept_uni() {
    for (;;) {
        if (!incoming_uni_.empty()) {
            auto s = std::move(incoming_uni_.front());
            incoming_uni_.pop_front();
            co_return std::move(s);
        }
        if (link_->closed) co_return fake_closed();
        co_await uni_bell_.wait();
    }
}

awaitable<Result<void>> FakeQuicConnection::send_datagram(std::span<const uint8_t> data) {
    if (link_->closed) co_return fake_closed();
    // A datagram of exactly `max_datagram` bytes passes; a larger one is refused before it is
    // recorded as sent.
    if (data.size() > max_datagram) co_return Error("datagram too large");
    datagrams_sent.emplace_back(data.begin(), data.end());
    // With the peer gone, the datagram is still recorded and the send succeeds.
    if (auto other = peer()) {
        other->datagrams_.emplace_back(data.begin(), data.end());
        other->datagram_bell_.ring();
    }
    co_return Result<void>{};
}

// Each call returns one whole datagram, oldest first, and those already queued outlast a close.
awaitable<Result<std::vector<uint8_t>>> FakeQuicConnection::read_datagram() {
    for (;;) {
        if (!datagrams_.empty()) {
            auto d = std::move(datagrams_.front());
            datagrams_.pop_front();
            co_return d;
        }
        if (link_->closed) co_return fake_closed();
        co_await datagram_bell_.wait();
    }
}

void FakeQuicConnection::close(uint64_t code, std::string_view reason) {
    // Set on this side only, and even when the link was already closed, in which case the link
    // keeps its earlier reason.
    closed_with = code;
    link_->close(Error(fmt::format("closed by application: code {} {}", code, reason)));
}

}  // namespace korvane::test
