#include "proxy/protocols/anytls/anytls_stream_end.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/protocols/anytls/anytls_buffers.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

void PendingBytes::set(FrameData data) {
    if (data.empty()) return;
    data_ = std::move(data);
    pos_ = 0;
}

size_t PendingBytes::take(void* out, size_t n) {
    n = std::min(n, size());
    if (n == 0) return 0;
    std::memcpy(out, data_.data() + pos_, n);
    skip(n);
    return n;
}

void PendingBytes::skip(size_t n) {
    pos_ += std::min(n, size());
    if (pos_ == data_.size()) {
        data_ = FrameData();
        pos_ = 0;
    }
}

std::optional<StreamMessage> StreamQueue::lend(std::span<uint8_t> room) {
    std::lock_guard lock(lent_mutex_);
    // Under the lock the loop fills with: no payload can be queued between the look and the loan.
    if (auto queued = try_pop()) return queued;
    lent_ = room;
    lent_filled_ = 0;
    lent_open_ = !room.empty();
    lent_given_ = true;
    return std::nullopt;
}

size_t StreamQueue::take_back() {
    std::lock_guard lock(lent_mutex_);
    size_t n = lent_given_ ? lent_filled_ : 0;
    lent_ = {};
    lent_filled_ = 0;
    lent_open_ = false;
    lent_given_ = false;
    return n;
}

void StreamQueue::push_payload(FrameData data) {
    std::lock_guard lock(lent_mutex_);
    // The payload's ring wakes the reader for the hand-over too, queued in order before it.
    if (lent_open_ && lent_filled_ > 0) hand_over_locked();
    lent_open_ = false;
    push(StreamMessage::payload(std::move(data)));
}

bool StreamQueue::lent_room() {
    std::lock_guard lock(lent_mutex_);
    return lent_open_ && lent_filled_ < lent_.size();
}

void StreamQueue::hand_over() {
    bool handed = false;
    {
        std::lock_guard lock(lent_mutex_);
        if (lent_open_ && lent_filled_ > 0) handed = hand_over_locked();
    }
    if (handed) wake_here();
}

bool StreamQueue::hand_over_locked() {
    lent_open_ = false;
    return push_unrung(StreamMessage{StreamMessage::Kind::Filled, {}, nullptr});
}

namespace {

// The data of one Psh, read into its write block behind the room its header takes there.
class AnytlsWriteLoan final : public WriteLoan {
public:
    AnytlsWriteLoan(std::shared_ptr<AnytlsWriteChannel> tx, uint32_t stream_id)
        : tx_(std::move(tx)), stream_id_(stream_id) {
        block_.bytes = take_frame_buffer(AnytlsWriteBatch::kBlockSize);
    }
    asio::mutable_buffer room() override {
        return {block_.bytes.get() + kFrameHeaderLen, AnytlsWriteBatch::kBlockSize - kFrameHeaderLen};
    }
    Result<void> commit(size_t n) override {
        if (!tx_->push_in_place(stream_id_, std::move(block_), n)) return Error(ErrorKind::reset, "session closed");
        return {};
    }

private:
    std::shared_ptr<AnytlsWriteChannel> tx_;
    uint32_t stream_id_;
    AnytlsWriteBatch::Block block_;
};

static_assert(AnytlsWriteBatch::kBlockSize - kFrameHeaderLen == kRelayFrameData);

}  // namespace

std::unique_ptr<WriteLoan> AnytlsStreamEnd::lend_frame() { return std::make_unique<AnytlsWriteLoan>(tx_, stream_id_); }

void AnytlsStreamEnd::send_fin() {
    if (!fin_sent_.exchange(true)) tx_->push(AnytlsCommand::Fin, stream_id_, {});
}

void AnytlsStreamEnd::finish() {
    send_fin();
    rx_->close_and_clear();
}

awaitable<Result<size_t>> AnytlsStream::read_some(asio::mutable_buffer buf) {
    auto* out = static_cast<uint8_t*>(buf.data());
    for (;;) {
        if (pending_.size() > 0) {
            size_t n = pending_.take(out, buf.size());
            // Fewer, larger reads: a relay then writes on whole buffers, not a frame's remainder.
            while (n < buf.size() && take_queued()) n += pending_.take(out + n, buf.size() - n);
            co_return n;
        }
        if (read_eof_) co_return size_t{0};
        StreamMessage msg;
        if (held_) {
            msg = std::move(*held_);
            held_.reset();
        } else if (auto queued = end_.rx().lend({out, buf.size()})) {
            msg = std::move(*queued);
        } else {
            // Taken back however the wait ends, a frame destroyed while it waits too.
            struct Loan {
                StreamQueue& q;
                ~Loan() { q.take_back(); }
            } loan{end_.rx()};
            auto next = co_await end_.next();
            // Whatever woke us, bytes the loop put into the buffer come first.
            const size_t filled = loan.q.take_back();
            if (filled > 0) {
                if (next && *next && (**next).kind != StreamMessage::Kind::Filled) held_ = std::move(**next);
                co_return filled;
            }
            if (!next) co_return std::move(next).error();
            if (!*next) {
                read_eof_ = true;
                co_return size_t{0};
            }
            msg = std::move(**next);
        }
        switch (msg.kind) {
            case StreamMessage::Kind::Data: pending_.set(std::move(msg.data)); break;
            case StreamMessage::Kind::Fin: read_eof_ = true; co_return size_t{0};
            case StreamMessage::Kind::Error: co_return *msg.error;
            case StreamMessage::Kind::Filled: break;  // one taken back before it came
        }
    }
}

bool AnytlsStream::take_queued() {
    while (!held_) {
        auto next = end_.next_now();
        if (!next) return false;
        if (next->kind == StreamMessage::Kind::Data) {
            pending_.set(std::move(next->data));
            return true;
        }
        // A Filled taken back before it came is only a wake-up.
        if (next->kind != StreamMessage::Kind::Filled) held_ = std::move(next);
    }
    return false;
}

asio::const_buffer AnytlsStream::held_bytes(DirectPath&) {
    // A Fin or an error behind the payloads is the next read's, as when a read takes them.
    while (pending_.size() == 0 && !read_eof_)
        if (!take_queued()) break;
    auto v = pending_.view();
    return asio::const_buffer(v.data(), v.size());
}

awaitable<Result<size_t>> AnytlsStream::write_some(asio::const_buffer buf) {
    if (!co_await end_.write_room()) co_return Error(ErrorKind::cancelled, "write cancelled");
    size_t n = std::min(buf.size(), kMaxFrameData);
    if (!end_.send_data({static_cast<const uint8_t*>(buf.data()), n}))
        co_return Error(ErrorKind::reset, "session closed");
    co_return n;
}

awaitable<Result<std::unique_ptr<WriteLoan>>> AnytlsStream::lend_write() {
    if (!co_await end_.write_room()) co_return Error(ErrorKind::cancelled, "write cancelled");
    std::unique_ptr<WriteLoan> loan = end_.lend_frame();
    co_return loan;
}

awaitable<Result<void>> AnytlsStream::flush() { co_return Result<void>{}; }

awaitable<Result<void>> AnytlsStream::shutdown() {
    end_.send_fin();
    co_return Result<void>{};
}

awaitable<Result<size_t>> deliver_payload(AnytlsFrameReader& frames, uint32_t stream_id, std::shared_ptr<StreamQueue> to,
                                          const AnytlsReadBudget& budget) {
    size_t count = 1;
    for (;;) {
        bool waited = false;   // nothing was at hand after the last wait
        bool yielded = false;  // the reader, lending no buffer, has had its turn
        while (frames.data_left() > 0) {
            auto filled = to->fill_lent([&](std::span<uint8_t> room) { return frames.data_at_hand(room); });
            if (filled) {
                if (!*filled) {
                    to->hand_over();
                    co_return std::move(*filled).error();
                }
                if (**filled > 0) {
                    waited = false;
                    continue;
                }
                if (!waited) {
                    // The rest of the frame is on its way: waited for holding no buffer, the
                    // reader's bytes held back until the frame is whole.
                    KV_CO_TRY_ASSIGN(bool can, co_await frames.wait_data());
                    waited = can;
                    if (can) continue;
                }
            } else if (!yielded) {
                // A reader woken for a payload queued while it lent a buffer, or handed a full one
                // on another executor (on this one it has run already), writes on at once and is
                // back with a buffer before the loop has run again. Read on without that turn, the
                // loop would queue frame after frame while the reader waits behind it.
                yielded = true;
                auto ex = co_await asio::this_coro::executor;
                co_await asio::post(ex, asio::use_awaitable);
                continue;
            }
            to->hand_over();
            KV_CO_TRY_ASSIGN(FrameData rest, co_await frames.rest_of_data());
            to->push_payload(budget.charge(std::move(rest)));
        }
        // A buffer with room left is filled on from the stream's next frames while they are at hand.
        if (!to->lent_room()) break;
        auto next = frames.header_at_hand();
        if (!next || next->cmd != AnytlsCommand::Psh || next->stream_id != stream_id || next->len == 0) break;
        KV_CO_TRY(co_await frames.read_header());
        ++count;
    }
    to->hand_over();
    co_return count;
}

awaitable<Result<AnytlsUotStream::Packet>> AnytlsUotStream::recv() {
    for (;;) {
        KV_CO_TRY_ASSIGN(auto cut, cut_uot_packet(buffer_, is_connect_));
        if (cut) {
            std::span<const uint8_t> bytes(buffer_);
            Packet packet{std::move(cut->addr), make_payload(bytes.subspan(cut->payload_offset, cut->payload_len))};
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut->total));
            co_return packet;
        }
        auto next = co_await end_.next();
        if (!next) co_return std::move(next).error();
        if (!*next) co_return Error(std::string(words_.closed));
        StreamMessage& msg = **next;
        switch (msg.kind) {
            case StreamMessage::Kind::Data:
                buffer_.insert(buffer_.end(), msg.data.begin(), msg.data.end());
                break;
            case StreamMessage::Kind::Fin: co_return Error(std::string(words_.fin));
            case StreamMessage::Kind::Error:
                if (words_.error_head.empty()) co_return *msg.error;
                co_return msg.error->context(std::string(words_.error_head));
            case StreamMessage::Kind::Filled: break;  // never lent: nothing comes this way
        }
    }
}

}  // namespace korvane::proxy
