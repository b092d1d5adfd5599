#include "proxy/protocols/anytls/anytls_stream_end.hpp"

#include <algorithm>
#include <cstring>
#include <string>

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
    pos_ += n;
    if (pos_ == data_.size()) {
        data_ = FrameData();
        pos_ = 0;
    }
    return n;
}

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
            while (n < buf.size() && !held_) {
                auto more = end_.next_now();
                if (!more) break;
                if (more->kind != StreamMessage::Kind::Data) {
                    held_ = std::move(more);
                    break;
                }
                pending_.set(std::move(more->data));
                n += pending_.take(out + n, buf.size() - n);
            }
            co_return n;
        }
        if (read_eof_) co_return size_t{0};
        StreamMessage msg;
        if (held_) {
            msg = std::move(*held_);
            held_.reset();
        } else {
            auto next = co_await end_.next();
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
        }
    }
}

awaitable<Result<size_t>> AnytlsStream::write_some(asio::const_buffer buf) {
    if (!co_await end_.write_room()) co_return Error(ErrorKind::cancelled, "write cancelled");
    size_t n = std::min(buf.size(), kMaxFrameData);
    if (!end_.send_data({static_cast<const uint8_t*>(buf.data()), n}))
        co_return Error(ErrorKind::reset, "session closed");
    co_return n;
}

awaitable<Result<void>> AnytlsStream::flush() { co_return Result<void>{}; }

awaitable<Result<void>> AnytlsStream::shutdown() {
    end_.send_fin();
    co_return Result<void>{};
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
        }
    }
}

}  // namespace korvane::proxy
