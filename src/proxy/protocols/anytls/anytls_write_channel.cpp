#include "proxy/protocols/anytls/anytls_write_channel.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "proxy/protocols/anytls/anytls_buffers.hpp"
#include "proxy/stream.hpp"
#include "proxy/timeout.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

static_assert(AnytlsWriteBatch::kBlockSize == kLargestFrameBuffer);

awaitable<Result<void>> LentPayload::sent(const std::function<void()>& cut) {
    std::unique_lock lock(mutex_);
    while (state_ == State::Queued || state_ == State::Sending) {
        const bool woken = co_await waiting_.wait(lock);
        if (woken) continue;
        if (state_ == State::Queued) {
            copy_locked();
            co_return Error(ErrorKind::cancelled, "write cancelled");
        }
        if (state_ != State::Sending) continue;
        // The loop reads the buffer now: the write must outlast that, cancelled or not.
        lock.unlock();
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        auto in_time = co_await with_timeout(no_longer_sending(), kLentSendGrace);
        if (!in_time) {
            cut();
            (void)co_await no_longer_sending();
        }
        co_await asio::this_coro::reset_cancellation_state();
        co_return Error(ErrorKind::cancelled, "write cancelled");
    }
    if (state_ == State::Sent) co_return Result<void>{};
    co_return Error(ErrorKind::reset, "session closed");
}

awaitable<bool> LentPayload::no_longer_sending() {
    std::unique_lock lock(mutex_);
    while (state_ == State::Sending) {
        const bool woken = co_await waiting_.wait(lock);
        if (!woken) co_return false;
    }
    co_return true;
}

void LentPayload::leave() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Queued) copy_locked();
}

void LentPayload::copy_locked() {
    copy_ = std::make_unique_for_overwrite<uint8_t[]>(data_.size());
    std::memcpy(copy_.get(), data_.data(), data_.size());
    data_ = {copy_.get(), data_.size()};
    state_ = State::Left;
}

std::span<const uint8_t> LentPayload::start() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Queued) state_ = State::Sending;
    return data_;
}

void LentPayload::finish(bool ok) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Queued && state_ != State::Sending) return;
    state_ = ok ? State::Sent : State::Failed;
    waiting_.notify_all();
}

AnytlsWriteBatch::~AnytlsWriteBatch() {
    for (const auto& f : frames)
        if (f.lent) f.lent->finish(false);
}

AnytlsWriteBatch::Block::~Block() {
    if (bytes) give_back_frame_buffer(kBlockSize, std::move(bytes));
}

size_t AnytlsWriteBatch::size() const {
    size_t n = 0;
    for (const auto& f : frames) n += f.size;
    return n;
}

size_t AnytlsWriteBatch::answer_bytes() const {
    size_t n = 0;
    for (const auto& f : frames)
        if (f.answer) n += f.size;
    return n;
}

namespace {

// Calls `f` with the pieces of blocks bytes [pos, pos + n).
template <class F>
void block_pieces(const std::vector<AnytlsWriteBatch::Block>& blocks, size_t pos, size_t n, F&& f) {
    for (const auto& b : blocks) {
        if (n == 0) return;
        if (pos >= b.used) {
            pos -= b.used;
            continue;
        }
        size_t take = std::min(n, b.used - pos);
        f(b.bytes.get() + pos, take);
        n -= take;
        pos = 0;
    }
}

void add_slice(std::vector<asio::const_buffer>& out, const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (!out.empty()) {
        auto& last = out.back();
        if (static_cast<const uint8_t*>(last.data()) + last.size() == p) {
            last = asio::const_buffer(last.data(), last.size() + n);
            return;
        }
    }
    out.emplace_back(p, n);
}

}  // namespace

void AnytlsWriteBatch::copy_frame(size_t i, size_t pos, std::vector<uint8_t>& out) const {
    const Mark& mark = frames[i];
    block_pieces(blocks, pos, mark.in_blocks(), [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
    if (mark.lent) {
        auto data = mark.lent->start();
        out.insert(out.end(), data.begin(), data.end());
        mark.lent->finish(true);
    }
}

void AnytlsWriteBatch::slices(size_t first, std::vector<asio::const_buffer>& out, std::vector<size_t>& ends) const {
    size_t pos = 0;
    for (size_t i = 0; i < first && i < frames.size(); ++i) pos += frames[i].in_blocks();
    size_t end = 0;
    for (size_t i = first; i < frames.size(); ++i) {
        const Mark& mark = frames[i];
        block_pieces(blocks, pos, mark.in_blocks(), [&](const uint8_t* p, size_t n) { add_slice(out, p, n); });
        pos += mark.in_blocks();
        if (mark.lent) {
            auto data = mark.lent->start();
            add_slice(out, data.data(), data.size());
        }
        end += mark.size;
        ends.push_back(end);
    }
}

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

std::shared_ptr<LentPayload> AnytlsWriteChannel::push_lent(AnytlsCommand cmd, uint32_t stream_id,
                                                         std::span<const uint8_t> data) {
    auto lent = std::make_shared<LentPayload>(data);
    if (!push_frame(cmd, stream_id, data, false, lent)) return nullptr;
    return lent;
}

bool AnytlsWriteChannel::push_answer(const AnytlsFrame& frame) {
    return push_frame(frame.cmd, frame.stream_id, frame.bytes(), true);
}

bool AnytlsWriteChannel::push_frame(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> data,
                                    bool answer, std::shared_ptr<LentPayload> lent) {
    const size_t n = data.size();
    const size_t whole = answer ? kFrameHeaderLen + n : 0;
    // Counted before the write loop can see it, so that it never gives back more than was added.
    backlog.add(n);
    if (answer) answers.add(whole);
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            backlog.remove(n);
            if (answer) answers.remove(whole);
            return false;
        }
        auto header = encode_frame_header(cmd, stream_id, static_cast<uint16_t>(n));
        append(header.data(), header.size());
        if (n > 0 && !lent) append(data.data(), n);
        queued_.frames.push_back(
            {cmd, static_cast<uint32_t>(kFrameHeaderLen + n), static_cast<uint32_t>(n), answer, std::move(lent)});
    }
    bell_.ring();
    return true;
}

awaitable<Result<std::optional<AnytlsWriteBatch>>> AnytlsWriteChannel::take() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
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
    AnytlsWriteBatch dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        std::swap(dropped, queued_);
    }
    bell_.ring();
}

void AnytlsWriteChannel::set_cut(std::function<void()> cut) {
    std::lock_guard lock(mutex_);
    cut_ = std::move(cut);
}

void AnytlsWriteChannel::cut() {
    std::function<void()> cut;
    {
        std::lock_guard lock(mutex_);
        cut = cut_;
    }
    if (cut) cut();
}

awaitable<Result<void>> write_batch(AsyncStream& out, const AnytlsWriteBatch& batch, size_t first, ByteBacklog& backlog) {
    if (first >= batch.frames.size()) co_return Result<void>{};
    std::vector<asio::const_buffer> slices;
    std::vector<size_t> ends;
    batch.slices(first, slices, ends);
    size_t done = 0;
    size_t frame = first;
    size_t next = 0;  // the first slice not written whole
    while (next < slices.size()) {
        KV_CO_TRY_ASSIGN(size_t n, co_await out.write_vectored(std::span(slices).subspan(next)));
        if (n == 0) co_return Error(std::string(kWriteZero));
        done += n;
        while (n > 0 && next < slices.size()) {
            size_t take = std::min(n, slices[next].size());
            slices[next] += take;
            n -= take;
            if (slices[next].size() == 0) ++next;
        }
        // Frames whose last byte is out no longer hold their writers back.
        for (; frame < batch.frames.size() && ends[frame - first] <= done; ++frame) {
            const auto& mark = batch.frames[frame];
            backlog.remove(mark.payload);
            if (mark.lent) mark.lent->finish(true);
        }
    }
    auto flushed = co_await out.flush();
    co_return flushed;
}

}  // namespace korvane::proxy
