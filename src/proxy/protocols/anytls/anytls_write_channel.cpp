/*
 * Gathers encoded frames from many writers into 64 KiB blocks and hands them in batches to one
 * consumer. Writers pass through push_frame, which counts payload in `backlog`, adds the bytes and
 * a mark under the mutex, then rings the bell; take waits on that bell and moves the whole queue
 * out. write_batch walks blocks and marks side by side, which works because the marks' sizes add
 * up to the bytes used in the blocks.
 */
#include "proxy/protocols/anytls/anytls_write_channel.hpp"

#include <algorithm>
#include <cstring>

#include "proxy/protocols/anytls/anytls_buffers.hpp"
#include "proxy/stream.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

static_assert(AnytlsWriteBatch::kBlockSize == kLargestFrameBuffer);
// A full backlog, the frame that may go over it and the control frames among them: a session
// that writes on at its backlog takes every block from the thread's spares.
static_assert(kKeptLargestFrameBuffers * AnytlsWriteBatch::kBlockSize >= kSessionWriteBacklog + 4 * AnytlsWriteBatch::kBlockSize);

AnytlsWriteBatch::Block::~Block() {
    // A moved-from block has no buffer left, so only the last owner gives it back.
    if (bytes) give_back_frame_buffer(kBlockSize, std::move(bytes));
}

size_t AnytlsWriteBatch::size() const {
    size_t n = 0;
    for (const auto& b : blocks) n += b.used;
    return n;
}

// Sums whole frames, header included, the same measure push_frame adds to `answers`, so that the
// two balance.
size_t AnytlsWriteBatch::answer_bytes() const {
    size_t n = 0;
    for (const auto& f : frames)
        if (f.answer) n += f.size;
    return n;
}

// `pos` counts from the start of the batch and shrinks as blocks are skipped: with blocks of 100
// and 50 bytes, pos 120 and n 10 copy bytes 20 to 29 of the second. A range past the end is cut
// short.
void AnytlsWriteBatch::copy_out(size_t pos, size_t n, std::vector<uint8_t>& out) const {
    for (const auto& b : blocks) {
        if (n == 0) return;
        if (pos >= b.used) {
            pos -= b.used;
            continue;
        }
        size_t take = std::min(n, b.used - pos);
        out.insert(out.end(), b.bytes.get() + pos, b.bytes.get() + pos + take);
        n -= take;
        pos = 0;
    }
}

// Needs `mutex_` held. The last block's free tail is filled first, even one queued in place, so a
// frame may straddle two blocks.
void AnytlsWriteChannel::append(const uint8_t* p, size_t n) {
    auto& blocks = queued_.blocks;
    while (n > 0) {
        if (blocks.empty() || blocks.back().used == AnytlsWriteBatch::kBlockSize) {
            blocks.emplace_back();
            blocks.back().bytes = take_frame_buffer(AnytlsWriteBatch::kBlockSize);
        }
        auto& b = blocks.back();
        size_t take = std::min(n, AnytlsWriteBatch::kBlockSize - b.used);
        std::memcpy(b.bytes.get() + b.used, p, take);
        b.used += take;
        p += take;
        n -= take;
    }
}

bool AnytlsWriteChannel::push(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> data) {
    return push_frame(cmd, stream_id, data, false);
}

bool AnytlsWriteChannel::push_answer(const AnytlsFrame& frame) {
    return push_frame(frame.cmd, frame.stream_id, frame.bytes(), true);
}

bool AnytlsWriteChannel::push_frame(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> data,
                                    bool answer, AnytlsWriteBatch::Block* in_place) {
    const size_t n = data.size();
    const size_t whole = answer ? kFrameHeaderLen + n : 0;
    // Counted before the write loop can see it, so that it never gives back more than was added.
    backlog.add(n);
    if (answer) answers.add(whole);
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            // The refused frame never reaches the write loop, so its counts have to come off here.
            backlog.remove(n);
            if (answer) answers.remove(whole);
            return false;
        }
        auto header = encode_frame_header(cmd, stream_id, static_cast<uint16_t>(n));
        if (in_place) {
            std::memcpy(in_place->bytes.get(), header.data(), header.size());
            in_place->used = kFrameHeaderLen + n;
            queued_.blocks.push_back(std::move(*in_place));
        } else {
            append(header.data(), header.size());
            if (n > 0) append(data.data(), n);
        }
        queued_.frames.push_back({cmd, static_cast<uint32_t>(kFrameHeaderLen + n), static_cast<uint32_t>(n), answer});
    }
    bell_.ring();
    return true;
}

bool AnytlsWriteChannel::push_in_place(uint32_t stream_id, AnytlsWriteBatch::Block block, size_t n) {
    // Below half a block the copy costs little, and every block queued stays at least half full.
    constexpr size_t kCopiedBelow = AnytlsWriteBatch::kBlockSize / 2;
    if (n > AnytlsWriteBatch::kBlockSize - kFrameHeaderLen) return false;
    std::span<const uint8_t> data(block.bytes.get() + kFrameHeaderLen, n);
    // With 32767 bytes the data is copied and `block` is released on return; with 32768 the block
    // itself is moved into the queue, provided the channel is still open.
    return push_frame(AnytlsCommand::Psh, stream_id, data, false, n < kCopiedBelow ? nullptr : &block);
}

awaitable<Result<std::optional<AnytlsWriteBatch>>> AnytlsWriteChannel::take() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Checked before `closed_`, so that frames queued ahead of close() still come out. The
            // loop looks again after each wake-up because the bell rings for pushes and for
            // closing alike.
            if (!queued_.frames.empty()) {
                std::optional<AnytlsWriteBatch> out(std::move(queued_));
                queued_ = AnytlsWriteBatch{};
                co_return out;
            }
            if (closed_) co_return std::optional<AnytlsWriteBatch>{};
        }
        if (!co_await bell_.wait()) co_return Error(ErrorKind::cancelled, "wait cancelled");
    }
}

void AnytlsWriteChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    bell_.ring();
}

void AnytlsWriteChannel::close_and_clear() {
    // Declared outside the lock's scope, so that the dropped blocks give back their buffers after
    // the mutex is free.
    AnytlsWriteBatch dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        std::swap(dropped, queued_);
    }
    bell_.ring();
}

awaitable<Result<void>> write_batch(AsyncStream& out, const AnytlsWriteBatch& batch, size_t first, ByteBacklog& backlog) {
    size_t pos = 0;  // where the first frame to write begins
    for (size_t i = 0; i < first && i < batch.frames.size(); ++i) pos += batch.frames[i].size;
    if (first >= batch.frames.size()) co_return Result<void>{};
    size_t frame = first;
    size_t frame_end = pos + batch.frames[frame].size;
    size_t block_start = 0;
    for (const auto& b : batch.blocks) {
        size_t block_end = block_start + b.used;
        // Blocks wholly before frame `first` are skipped and the starting one is entered midway:
        // with frames of 10, 20 and 30 bytes in one block and first = 1, pos is 10, so 50 bytes
        // are written and the payload of the last two frames is given back.
        if (block_end > pos) {
            size_t from = pos - block_start;
            KV_CO_TRY(co_await write_all(out, asio::buffer(b.bytes.get() + from, b.used - from)));
            pos = block_end;
            // Frames whose last byte is out no longer hold their writers back.
            while (frame < batch.frames.size() && frame_end <= pos) {
                backlog.remove(batch.frames[frame].payload);
                if (++frame < batch.frames.size()) frame_end += batch.frames[frame].size;
            }
        }
        block_start = block_end;
    }
    auto flushed = co_await out.flush();
    co_return flushed;
}

}  // namespace korvane::proxy
