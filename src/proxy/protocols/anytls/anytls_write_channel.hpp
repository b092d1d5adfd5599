#pragma once
// A session's write channel, on either side: the bytes of its frames in the order they were
// queued, for the one write loop, and the stream payload among them not yet written, which
// stream writes wait on. A frame is written in place, its header in front of its data, into the
// blocks the connection is written from: a stream's payload is copied once, from its write.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "utils/async_queue.hpp"
#include "utils/wait_list.hpp"

namespace korvane::proxy {

class AsyncStream;

// How long a cancelled writer waits for the frame being sent from its buffer before it cuts the
// connection, which has taken nothing for that long.
inline constexpr auto kLentSendGrace = std::chrono::seconds(5);

// A frame's payload that the write loop sends from its writer's own buffer, with no copy of its
// own: the writer waits until it is out. A writer cancelled before the loop has come to it
// leaves a copy for the loop and goes. One whose bytes the loop is sending can not go before the
// connection has taken them: it waits up to kLentSendGrace, then `cut`s the connection, whose
// write then fails.
class LentPayload {
public:
    explicit LentPayload(std::span<const uint8_t> data) : data_(data) {}
    LentPayload(const LentPayload&) = delete;
    LentPayload& operator=(const LentPayload&) = delete;

    // The writer's side: once the bytes are out; "session closed" (kind reset) when they never
    // will be, "write cancelled" (kind cancelled) for a writer cancelled first.
    boost::asio::awaitable<Result<void>> sent(const std::function<void()>& cut);
    // A writer that goes without waiting (its frame destroyed) leaves a copy, unless the loop
    // already sends from its buffer.
    void leave();

    // The loop's side: the bytes, which the loop may read from now until it calls finish.
    std::span<const uint8_t> start();
    // Sent, or not (the frame was dropped, or its write failed). Only the first call counts.
    void finish(bool ok);

private:
    enum class State { Queued, Sending, Sent, Failed, Left };
    void copy_locked();
    // False when cancelled first.
    boost::asio::awaitable<bool> no_longer_sending();

    std::mutex mutex_;
    std::span<const uint8_t> data_;
    std::unique_ptr<uint8_t[]> copy_;
    State state_ = State::Queued;
    ThreadSafeWaitList waiting_;
};

// Frames taken from a channel at once: their bytes in blocks, each block full but the last, so
// that the connection's writes are whole TLS records. A lent payload is not in the blocks: it
// is written from where its writer holds it, its frame's header from the blocks in front of it.
struct AnytlsWriteBatch {
    AnytlsWriteBatch() = default;
    AnytlsWriteBatch(AnytlsWriteBatch&&) = default;
    AnytlsWriteBatch& operator=(AnytlsWriteBatch&&) = default;
    // Lent payloads not sent by then never will be: their writers learn it.
    ~AnytlsWriteBatch();

    static constexpr size_t kBlockSize = 64 * 1024;
    // Its buffer goes back to the thread's spares.
    struct Block {
        Block() = default;
        Block(Block&&) = default;
        Block& operator=(Block&&) = default;
        ~Block();
        std::unique_ptr<uint8_t[]> bytes;
        size_t used = 0;
    };
    // One per frame, in order: the client's padded runs are cut by frames.
    struct Mark {
        AnytlsCommand cmd;
        uint32_t size;     // header included
        uint32_t payload;  // the data, as the backlog counts it
        bool answer = false;  // queued by push_answer
        std::shared_ptr<LentPayload> lent = {};
        // What of the frame the blocks hold.
        size_t in_blocks() const { return lent ? kFrameHeaderLen : size; }
    };
    std::vector<Block> blocks;
    std::vector<Mark> frames;

    // The bytes of the frames, lent payloads included.
    size_t size() const;
    // The bytes of the frames queued by push_answer.
    size_t answer_bytes() const;
    // Appends frame `i`, which starts at `pos` in the blocks, to `out`; a lent payload is sent
    // once copied.
    void copy_frame(size_t i, size_t pos, std::vector<uint8_t>& out) const;
    // The bytes of frames `first` on as slices in order, adjacent ones joined, and where each
    // frame ends among them; lent payloads are started.
    void slices(size_t first, std::vector<boost::asio::const_buffer>& out, std::vector<size_t>& ends) const;
};

class AnytlsWriteChannel {
public:
    // Header then `data` (at most 65535 bytes), never waiting; false once the channel is closed.
    bool push(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> data);
    bool push(const AnytlsFrame& frame) { return push(frame.cmd, frame.stream_id, frame.bytes()); }
    // Header then `data`, which stays where it is until the frame is sent: the caller waits on
    // what this gives (none once the channel is closed) before it lets the bytes go.
    std::shared_ptr<LentPayload> push_lent(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> data);
    // A frame that answers one of the peer's, counted whole in `answers` until its batch is
    // written: a reader that waits for room there answers no faster than the peer reads.
    bool push_answer(const AnytlsFrame& frame);

    // Every frame queued, after waiting for the first; none once closed and drained, an error of
    // kind cancelled when the waiting task is cancelled. One consumer.
    boost::asio::awaitable<Result<std::optional<AnytlsWriteBatch>>> take();
    // No more pushes; what is queued stays for the consumer.
    void close();
    // No more pushes, and what is queued is dropped.
    void close_and_clear();
    // What ends the connection the write loop writes to (from any thread), and doing it.
    void set_cut(std::function<void()> cut);
    void cut();

    ByteBacklog backlog{kSessionWriteBacklog};
    ByteBacklog answers{kSessionAnswerBacklog};

private:
    bool push_frame(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> data, bool answer,
                    std::shared_ptr<LentPayload> lent = nullptr);
    void append(const uint8_t* p, size_t n);

    std::mutex mutex_;
    std::function<void()> cut_;
    AnytlsWriteBatch queued_;
    bool closed_ = false;
    Doorbell bell_;
};

// Writes the frames of `batch` from frame `first` on in gathered writes (a TLS writer makes them
// whole records), then flushes. The payload of each frame is given back to `backlog`, and a lent
// one to its writer, once its last byte is written.
boost::asio::awaitable<Result<void>> write_batch(AsyncStream& out, const AnytlsWriteBatch& batch, size_t first,
                                                 ByteBacklog& backlog);

}  // namespace korvane::proxy
