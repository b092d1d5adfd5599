#pragma once
// What both sides of a session do alike for one stream: the frames it queues (its Psh, then one
// Fin), the queue its session's read loop fills, the byte stream of a TCP connection over it and
// the read loop of a UDP-over-TCP stream.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "proxy/protocols/anytls/anytls_frame_io.hpp"
#include "proxy/protocols/anytls/anytls_read_budget.hpp"
#include "proxy/protocols/anytls/anytls_write_channel.hpp"
#include "proxy/stream.hpp"
#include "proxy/udp_session.hpp"
#include "utils/async_queue.hpp"

namespace korvane::proxy {

// The part of a received buffer that a stream's reader has not taken yet.
class PendingBytes {
public:
    size_t size() const { return data_.size() - pos_; }
    // An empty buffer is no data: it is dropped (a read of nothing would mean the end).
    void set(FrameData data);
    // Copies up to `n` bytes out; gives the count.
    size_t take(void* out, size_t n);
    std::span<const uint8_t> view() const { return data_.bytes().subspan(pos_); }
    // Takes `n` (at most size()) bytes without copying them.
    void skip(size_t n);

private:
    FrameData data_;
    size_t pos_ = 0;
};

// What a stream's reader is handed by its session.
struct StreamMessage {
    // Filled: payload went into the buffer the reader lent (`StreamQueue::lend`); only a wake-up.
    enum class Kind { Data, Fin, Error, Filled };
    Kind kind = Kind::Data;
    FrameData data;                      // Data: the payload
    std::shared_ptr<const Error> error;  // Error: why the stream ended, shared by the streams a session's end reaches

    static StreamMessage payload(FrameData data) { return {Kind::Data, std::move(data), nullptr}; }
    static StreamMessage fin() { return {Kind::Fin, {}, nullptr}; }
    static StreamMessage failure(std::shared_ptr<const Error> error) { return {Kind::Error, {}, std::move(error)}; }
};

// A stream's messages, and the buffer its reader may lend while it waits with nothing queued, so
// that the read loop reads payload off the connection straight into it: no copy of its own, and
// none from a queued payload into the reader's buffer. The loop fills the lent buffer only under
// this queue's lock, and the reader takes it back under the same lock, so that a reader on
// another thread, cancelled or not, never leaves with a buffer the loop is writing into.
class StreamQueue : public AsyncQueue<StreamMessage> {
public:
    // The reader's side: lends `room` when nothing is queued; else the first message is given.
    std::optional<StreamMessage> lend(std::span<uint8_t> room);
    // Takes the lent buffer back (after any wake-up, or a failed wait); the bytes the loop put there.
    size_t take_back();

    // The loop's side: `fill(room)` (a Result<size_t>) writes into what the lent buffer has left,
    // under the lock; none without a lent buffer with room. A buffer filled up is handed over,
    // and a reader on the loop's executor has taken it (and lent its next) when this returns.
    template <class Fill>
    std::optional<Result<size_t>> fill_lent(Fill&& fill) {
        std::optional<Result<size_t>> r;
        bool handed = false;
        {
            std::lock_guard lock(lent_mutex_);
            if (!lent_open_ || lent_filled_ == lent_.size()) return std::nullopt;
            r = fill(lent_.subspan(lent_filled_));
            if (*r) {
                lent_filled_ += **r;
                if (lent_filled_ == lent_.size()) handed = hand_over_locked();
            }
        }
        if (handed) wake_here();
        return r;
    }
    // A payload queued: a lent buffer is filled no further, so that no later bytes land in it
    // ahead of this one (one holding bytes is handed over first).
    void push_payload(FrameData data);
    // Whether a lent buffer still has room.
    bool lent_room();
    // Wakes the reader whose lent buffer holds bytes, running it now where it waits on the
    // loop's executor; an empty one stays lent. Called holding no lock the reader takes.
    void hand_over();

private:
    // Queues the wake-up for a buffer holding bytes; the caller rings once the lock is let go.
    bool hand_over_locked();

    std::mutex lent_mutex_;
    std::span<uint8_t> lent_;
    size_t lent_filled_ = 0;
    bool lent_open_ = false;   // the loop may fill it
    bool lent_given_ = false;  // the reader has not taken it back yet
};

// One stream's end of its session. `tx` keeps the session's write channel open for as long as
// the stream may still send. Dropping the end sends the Fin unless it went already, and lets go
// of what is queued for it, so that the session's read budget gets it back at once.
class AnytlsStreamEnd {
public:
    AnytlsStreamEnd(std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx, uint32_t stream_id)
        : tx_(std::move(tx)), rx_(std::move(rx)), stream_id_(stream_id) {}
    ~AnytlsStreamEnd() { finish(); }
    AnytlsStreamEnd(const AnytlsStreamEnd&) = delete;
    AnytlsStreamEnd& operator=(const AnytlsStreamEnd&) = delete;

    uint32_t stream_id() const { return stream_id_; }
    // A Psh of `data` (at most 65535 bytes), copied once; never waits; false once the session's
    // write channel has closed.
    bool send_data(std::span<const uint8_t> data) { return tx_->push(AnytlsCommand::Psh, stream_id_, data); }
    // Room for a Psh's data in a write block of its own, which the frame leaves from as it is.
    std::unique_ptr<WriteLoan> lend_frame();
    // Waits while the session has more than its backlog of payload queued; false when cancelled.
    boost::asio::awaitable<bool> write_room() { return tx_->backlog.wait_for_room(); }
    // Queues the Fin the first time (a closed channel is ignored); later calls queue nothing.
    void send_fin();
    bool fin_sent() const { return fin_sent_.load(); }
    // The Fin unless it went, and nothing more is taken: what is queued is dropped.
    void finish();
    // The next message; none once the session has let go of the stream and its queue is empty.
    boost::asio::awaitable<Result<std::optional<StreamMessage>>> next() { return rx_->pop(); }
    // The next message if one is queued now.
    std::optional<StreamMessage> next_now() { return rx_->try_pop(); }
    StreamQueue& rx() { return *rx_; }

private:
    std::shared_ptr<AnytlsWriteChannel> tx_;
    std::shared_ptr<StreamQueue> rx_;
    uint32_t stream_id_;
    std::atomic<bool> fin_sent_{false};
};

// The stream of one proxied TCP connection, on either side. Reads end at the peer's Fin or when
// the session lets go of the stream; a failed read gives the error the session handed the
// stream. A read fills the caller's buffer from every payload already queued, not one frame's
// alone; with nothing queued it lends the buffer to the read loop, which reads payload into it.
// Dropping it without a shutdown still sends its Fin.
class AnytlsStream : public HintedStream {
public:
    AnytlsStream(std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx, uint32_t stream_id)
        : end_(std::move(tx), std::move(rx), stream_id) {}

    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override;
    // One Psh of at most 65535 bytes; "session closed" (kind reset) once the write loop has ended.
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override;
    boost::asio::awaitable<Result<void>> flush() override;
    // Queues the Fin once.
    boost::asio::awaitable<Result<void>> shutdown() override;
    size_t buffered() const override { return pending_.size(); }
    // The payload the read loop queued, where it lies: one payload at a time.
    boost::asio::const_buffer held_bytes(DirectPath& path) override;
    void consume_held(size_t n) override { pending_.skip(n); }
    // A step is one frame whose header and data fill whole TLS records.
    size_t relay_step_limit() const override { return kRelayFrameData; }
    // A relay reads straight into a frame's write block.
    bool lends_writes(DirectPath&) override { return true; }
    boost::asio::awaitable<Result<std::unique_ptr<WriteLoan>>> lend_write() override;

    uint32_t stream_id() const { return end_.stream_id(); }

protected:
    AnytlsStreamEnd end_;

private:
    // The next queued payload into `pending_` (an empty one is none); a Fin or an error met on the
    // way goes to `held_` for the next read, and takes nothing more. False when none was taken.
    bool take_queued();

    PendingBytes pending_;
    // A Fin or an error met while a read took queued payloads: the next read's.
    std::optional<StreamMessage> held_;
    bool read_eof_ = false;
};

// The read loop's side, on either side of a session: the data of the Psh frame whose header
// `frames` has just read, for the stream whose queue is `to`. It goes into the buffer the
// stream's reader lent as far as that holds, and Psh frames of the same stream that are at hand
// behind it go on into the same buffer; the rest is queued as payloads that `budget` counts.
// Gives how many frames it read (at least the one).
boost::asio::awaitable<Result<size_t>> deliver_payload(AnytlsFrameReader& frames, uint32_t stream_id,
                                                       std::shared_ptr<StreamQueue> to,
                                                       const AnytlsReadBudget& budget);

// How a side words the ends of its UDP-over-TCP streams.
struct UotEndWords {
    std::string_view closed;      // the session let go of the stream
    std::string_view fin;         // the peer's Fin
    std::string_view error_head;  // put in front of the error the session handed the stream; empty: none
};

// The packets of one UDP-over-TCP stream, cut from its data as it comes: one packet may come in
// several Psh frames and one frame may hold several packets.
class AnytlsUotStream {
public:
    struct Packet {
        std::optional<TargetAddr> addr;  // none in connect mode
        Payload payload;
    };

    AnytlsUotStream(std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx, uint32_t stream_id,
                    bool is_connect, const UotEndWords& words)
        : end_(std::move(tx), std::move(rx), stream_id), is_connect_(is_connect), words_(words) {}

    // One receiver at a time.
    boost::asio::awaitable<Result<Packet>> recv();
    AnytlsStreamEnd& end() { return end_; }
    bool is_connect() const { return is_connect_; }

private:
    AnytlsStreamEnd end_;
    bool is_connect_;
    const UotEndWords& words_;
    std::vector<uint8_t> buffer_;
};

}  // namespace korvane::proxy
