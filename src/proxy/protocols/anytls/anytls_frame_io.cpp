#include "proxy/protocols/anytls/anytls_frame_io.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "proxy/stream.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<Result<void>> write_frame(AsyncStream& writer, const AnytlsFrame& frame) {
    if (frame.size() > kMaxFrameData)
        co_return Error(fmt::format("anytls frame data too long: {} bytes", frame.size()));
    // One write: a TLS writer would otherwise make the header a record of its own.
    std::vector<uint8_t> bytes;
    bytes.reserve(kFrameHeaderLen + frame.size());
    append_frame(bytes, frame);
    KV_CO_TRY(co_await write_all(writer, asio::buffer(bytes)));
    co_return co_await writer.flush();
}

awaitable<Result<void>> AnytlsFrameReader::fill(size_t n) {
    if (end_ - begin_ >= n) co_return Result<void>{};
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ < n) {
        auto r = co_await stream_.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
        if (!r) co_return std::move(r).error();
        if (*r == 0) co_return Error(ErrorKind::end_of_stream, std::string(kUnexpectedEof));
        end_ += *r;
    }
    co_return Result<void>{};
}

awaitable<Result<void>> AnytlsFrameReader::read_exact(std::span<uint8_t> out) {
    // An empty span may carry no pointer at all (a padding of length 0).
    if (out.empty()) co_return Result<void>{};
    size_t from_buf = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buf_.data() + begin_, from_buf);
    begin_ += from_buf;
    if (from_buf == out.size()) co_return Result<void>{};
    // Large remainders go straight into their destination.
    co_return co_await proxy::read_exact(stream_, asio::buffer(out.data() + from_buf, out.size() - from_buf));
}

awaitable<Result<AnytlsFrame>> AnytlsFrameReader::read_frame() {
    ended_between_frames_ = false;
    bad_command_ = false;
    if (auto r = co_await fill(kFrameHeaderLen); !r) {
        size_t have = end_ - begin_;
        failed_part_ = have == 0 ? FramePart::Cmd : have < 5 ? FramePart::StreamId : FramePart::DataLen;
        ended_between_frames_ = have == 0 && r.error().is(ErrorKind::end_of_stream);
        co_return std::move(r).error();
    }
    auto header = decode_frame_header(std::span<const uint8_t, kFrameHeaderLen>(buf_.data() + begin_, kFrameHeaderLen));
    if (!header) {
        failed_part_ = FramePart::Cmd;
        bad_command_ = true;
        co_return std::move(header).error();
    }
    begin_ += kFrameHeaderLen;
    AnytlsFrame frame{header->stream_id, header->cmd, {}};
    if (header->len == 0) co_return frame;
    std::span<uint8_t> fill;
    FrameData data = FrameData::for_overwrite(header->len, fill);
    if (auto r = co_await read_exact(fill); !r) {
        failed_part_ = FramePart::Data;
        co_return std::move(r).error();
    }
    frame.data = std::move(data);
    co_return frame;
}

awaitable<Result<void>> write_with_padding(AsyncStream& writer, PaddingState& state, std::span<const uint8_t> run) {
    std::vector<DrawnSize> sizes;
    if (state.send_padding) {
        uint64_t n = state.packet_counter.fetch_add(1);
        std::lock_guard lock(state.mutex);
        if (n >= state.scheme.stop)
            state.send_padding = false;
        else
            sizes = state.scheme.record_sizes(static_cast<uint32_t>(n));
    }
    if (sizes.empty()) {
        KV_CO_TRY(co_await write_all(writer, asio::buffer(run.data(), run.size())));
        co_return co_await writer.flush();
    }
    std::vector<uint8_t> waste;
    for (const auto& piece : plan_padding(sizes, run.size())) {
        if (piece.is_waste) {
            auto header = encode_frame_header(AnytlsCommand::Waste, 0, static_cast<uint16_t>(piece.len));
            waste.assign(header.begin(), header.end());
            waste.resize(kFrameHeaderLen + piece.len, 0);
            KV_CO_TRY(co_await write_all(writer, asio::buffer(waste)));
        } else {
            KV_CO_TRY(co_await write_all(writer, asio::buffer(run.data() + piece.offset, piece.len)));
        }
    }
    co_return co_await writer.flush();
}

}  // namespace korvane::proxy
