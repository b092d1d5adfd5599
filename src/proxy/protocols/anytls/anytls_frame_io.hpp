#pragma once
// AnyTLS frames on a stream: the one reader of frames, the frame writer and the padded writer.
// The forms they read and write are anytls_frame_codec's and anytls_padding_codec's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "proxy/protocols/anytls/anytls_padding_codec.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

class AsyncStream;

// Writes the frame, header and data, in one write, then flushes. Data above 65535 bytes cannot be
// framed and is refused.
boost::asio::awaitable<Result<void>> write_frame(AsyncStream& writer, const AnytlsFrame& frame);

// Reads frames off a stream. A header is read on its own, so that over TLS the data behind it
// stays in the session, from where it is read straight into its destination: a frame's data
// whole (`read_frame`, `rest_of_data`) or, as it comes, into a buffer its reader lent
// (`data_at_hand`, `wait_data`). A frame cut by a wait is continued.
class AnytlsFrameReader {
public:
    explicit AnytlsFrameReader(AsyncStream& stream) : stream_(stream) {}

    // The next frame; the end of the stream inside one is "unexpected end of file" (kind
    // end_of_stream), a command above 10 "unknown anytls command: {}".
    boost::asio::awaitable<Result<AnytlsFrame>> read_frame();
    // The next frame's header, with the same failures; its data is read next.
    boost::asio::awaitable<Result<FrameHeader>> read_header();
    // The next header when the whole of it is at hand without waiting; read_header then takes it
    // at once. None otherwise, a header with a bad command too: read_header meets it.
    std::optional<FrameHeader> header_at_hand();
    // What of the current frame's data is still to be read.
    size_t data_left() const { return data_left_; }
    // Of the current frame's data, what is at hand without waiting, into `out` (at most
    // data_left()); 0 when nothing is.
    Result<size_t> data_at_hand(std::span<uint8_t> out);
    // Waits, holding no buffer, until data is at hand; false at once from a stream that can not.
    boost::asio::awaitable<Result<bool>> wait_data();
    // The rest of the current frame's data, waited for.
    boost::asio::awaitable<Result<FrameData>> rest_of_data();
    // Exactly `out.size()` bytes of the stream, from the buffer first.
    boost::asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out);
    // Where the last failed read stopped.
    FramePart failed_part() const { return failed_part_; }
    // Whether the last failure was the stream ending cleanly between two frames.
    bool ended_between_frames() const { return ended_between_frames_; }
    // Whether the last failure was a command byte above 10 (nothing was wrong with the stream).
    bool bad_command() const { return bad_command_; }

private:
    Result<FrameHeader> take_header();
    Error data_failed(Error e);

    AsyncStream& stream_;
    // Never more than a header: what follows stays in the stream.
    std::array<uint8_t, kFrameHeaderLen> buf_{};
    size_t have_ = 0;
    size_t data_left_ = 0;
    FramePart failed_part_ = FramePart::Cmd;
    bool ended_between_frames_ = false;
    bool bad_command_ = false;
};

// Writes `run` (whole frames) as the session's scheme says, each piece a write of its own, then
// flushes. The first write or flush error ends it.
boost::asio::awaitable<Result<void>> write_with_padding(AsyncStream& writer, PaddingState& state,
                                                        std::span<const uint8_t> run);

}  // namespace korvane::proxy
