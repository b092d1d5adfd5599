#pragma once
// A session's write channel, on either side: the bytes of its frames in the order they were
// queued, for the one write loop, and the stream payload among them not yet written, which
// stream writes wait on. A frame is written in place, its header in front of its data, into the
// blocks the connection is written from: a stream's payload is copied once, from its write, or
// not at all where a relay read it into a block the stream lent.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "utils/async_queue.hpp"

namespace korvane::proxy {

class AsyncStream;

// Frames taken from a channel at once: their bytes in blocks, which are full but for the last and
// those a writer filled in place, so that the connection's writes are mostly whole TLS records.
struct AnytlsWriteBatch {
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
    };
    std::vector<Block> blocks;
    std::vector<Mark> frames;

    size_t size() const;
    // The bytes of the frames queued by push_answer.
    size_t answer_bytes() const;
    // Appends bytes [pos, pos + n) to `out`.
    void copy_out(size_t pos, size_t n, std::vector<uint8_t>& out) const;
};

class AnytlsWriteChannel {
public:
    // Header then `data` (at most 65535 bytes), never waiting; false once the channel is closed.
    bool push(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> data);
    bool push(const AnytlsFrame& frame) { return push(frame.cmd, frame.stream_id, frame.bytes()); }
    // A frame that answers one of the peer's, counted whole in `answers` until its batch is
    // written: a reader that waits for room there answers no faster than the peer reads.
    bool push_answer(const AnytlsFrame& frame);
    // A Psh whose `n` bytes of data a writer put in place into `block`, behind room for its header
    // (`kFrameHeaderLen`). A large one joins the queue as it is, with no copy; a small one is
    // copied, so that blocks are never held for a few bytes each. False once the channel is closed.
    bool push_in_place(uint32_t stream_id, AnytlsWriteBatch::Block block, size_t n);

    // Every frame queued, after waiting for the first; none once closed and drained, an error of
    // kind cancelled when the waiting task is cancelled. One consumer.
    boost::asio::awaitable<Result<std::optional<AnytlsWriteBatch>>> take();
    // No more pushes; what is queued stays for the consumer.
    void close();
    // No more pushes, and what is queued is dropped.
    void close_and_clear();

    ByteBacklog backlog{kSessionWriteBacklog};
    ByteBacklog answers{kSessionAnswerBacklog};

private:
    // `in_place`: the block `data` lies in, behind room for the header, queued as it is.
    bool push_frame(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> data, bool answer,
                    AnytlsWriteBatch::Block* in_place = nullptr);
    void append(const uint8_t* p, size_t n);

    std::mutex mutex_;
    AnytlsWriteBatch queued_;
    bool closed_ = false;
    Doorbell bell_;
};

// Writes the frames of `batch` from frame `first` on, each block's part in writes of its own
// (a TLS writer makes them whole records), then flushes. The payload of each frame is given
// back to `backlog` once its last byte is written.
boost::asio::awaitable<Result<void>> write_batch(AsyncStream& out, const AnytlsWriteBatch& batch, size_t first,
                                                 ByteBacklog& backlog);

}  // namespace korvane::proxy
