/*
 * Carries frames between memory and an AsyncStream. The reader works in two steps, a header and
 * then its data: header bytes gather in buf_ across calls, and taking the header sets data_left_,
 * which the data calls bring down to 0. The next header may be asked for only then, since nothing
 * here checks it and data bytes would be decoded as a header. On the sending side, write_frame
 * puts one frame in one write, while write_with_padding cuts a run of ready frames into pieces and
 * mixes in Waste frames.
 */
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

awaitable<Result<void>> AnytlsFrameReader::read_exact(std::span<uint8_t> out) {
    // An empty span may carry no pointer at all (a padding of length 0).
    if (out.empty()) co_return Result<void>{};
    size_t from_buf = std::min(out.size(), have_);
    std::memcpy(out.data(), buf_.data(), from_buf);
    // The ranges overlap, hence memmove. With 7 bytes held and 2 asked for, bytes 2 to 6 move to
    // the front and have_ becomes 5.
    std::memmove(buf_.data(), buf_.data() + from_buf, have_ - from_buf);
    have_ -= from_buf;
    if (from_buf == out.size()) co_return Result<void>{};
    co_return co_await proxy::read_exact(stream_, asio::buffer(out.data() + from_buf, out.size() - from_buf));
}

// Needs all 7 bytes in buf_. After a bad command have_ stays at 7, so a further read_header fails
// on the same bytes without touching the stream.
Result<FrameHeader> AnytlsFrameReader::take_header() {
    auto header = decode_frame_header(std::span<const uint8_t, kFrameHeaderLen>(buf_));
    if (!header) {
        failed_part_ = FramePart::Cmd;
        bad_command_ = true;
        return std::move(header).error();
    }
    have_ = 0;
    data_left_ = header->len;
    return header;
}

awaitable<Result<FrameHeader>> AnytlsFrameReader::read_header() {
    ended_between_frames_ = false;
    bad_command_ = false;
    // Starts from what is already held, so a header that header_at_hand took in part is completed,
    // and one it took whole costs no wait.
    while (have_ < kFrameHeaderLen) {
        auto r = co_await stream_.read_some(asio::buffer(buf_.data() + have_, kFrameHeaderLen - have_));
        // A successful read of 0 bytes is the end of the stream; left as a success it would make
        // this loop spin.
        if (r && *r == 0) r = Error(ErrorKind::end_of_stream, std::string(kUnexpectedEof));
        if (!r) {
            // The count held names the field: byte 0 is the command, 1 to 4 the stream id, 5 and 6
            // the length. An end with 3 bytes held is therefore in StreamId, and only an end with
            // none is a clean one.
            failed_part_ = have_ == 0 ? FramePart::Cmd : have_ < 5 ? FramePart::StreamId : FramePart::DataLen;
            ended_between_frames_ = have_ == 0 && r.error().is(ErrorKind::end_of_stream);
            co_return std::move(r).error();
        }
        have_ += *r;
    }
    co_return take_header();
}

std::optional<FrameHeader> AnytlsFrameReader::header_at_hand() {
    if (have_ < kFrameHeaderLen) {
        auto got = stream_.read_waiting(asio::buffer(buf_.data() + have_, kFrameHeaderLen - have_));
        // The end or a failure is read_header's to meet.
        if (!got || !*got) return std::nullopt;
        have_ += **got;
        if (have_ < kFrameHeaderLen) return std::nullopt;
    }
    // Decodes without clearing have_, so the header stays in buf_ for read_header to take.
    auto header = decode_frame_header(std::span<const uint8_t, kFrameHeaderLen>(buf_));
    return header ? std::optional<FrameHeader>(*header) : std::nullopt;
}

Error AnytlsFrameReader::data_failed(Error e) {
    failed_part_ = FramePart::Data;
    return e;
}

Result<size_t> AnytlsFrameReader::data_at_hand(std::span<uint8_t> out) {
    out = out.first(std::min(out.size(), data_left_));
    if (out.empty()) return size_t{0};
    auto got = stream_.read_waiting(asio::buffer(out.data(), out.size()));
    // Nothing waiting gives 0, as does a frame already read to its end; data_left() tells the two
    // apart. A waiting read of 0 bytes is the stream ending with data still owed, which is a
    // failure.
    if (!got) return size_t{0};
    if (!*got) return data_failed(std::move(*got).error());
    if (**got == 0) return data_failed(Error(ErrorKind::end_of_stream, std::string(kUnexpectedEof)));
    data_left_ -= **got;
    return **got;
}

awaitable<Result<bool>> AnytlsFrameReader::wait_data() {
    auto w = co_await stream_.wait_readable();
    if (!w) co_return data_failed(std::move(w).error());
    co_return *w;
}

awaitable<Result<FrameData>> AnytlsFrameReader::rest_of_data() {
    std::span<uint8_t> fill;
    FrameData data = FrameData::for_overwrite(data_left_, fill);
    if (fill.empty()) co_return data;
    auto r = co_await proxy::read_exact(stream_, asio::buffer(fill.data(), fill.size()));
    if (!r) co_return data_failed(std::move(r).error());
    data_left_ = 0;
    co_return data;
}

awaitable<Result<AnytlsFrame>> AnytlsFrameReader::read_frame() {
    KV_CO_TRY_ASSIGN(FrameHeader header, co_await read_header());
    KV_CO_TRY_ASSIGN(FrameData data, co_await rest_of_data());
    co_return AnytlsFrame{header.stream_id, header.cmd, std::move(data)};
}

awaitable<Result<void>> write_with_padding(AsyncStream& writer, PaddingState& state, std::span<const uint8_t> run) {
    std::vector<DrawnSize> sizes;
    if (state.send_padding) {
        uint64_t n = state.packet_counter.fetch_add(1);
        // Guards the scheme while the sizes are drawn and is released before the first co_await,
        // so a slow write never holds it.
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
            // piece.len leaves the header out: a piece of 100 puts 107 bytes on the stream.
            auto header = encode_frame_header(AnytlsCommand::Waste, 0, static_cast<uint16_t>(piece.len));
            // Cuts the reused buffer back to the header, so that the resize fills the whole body
            // with zeros again.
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
