#pragma once
// AnyTLS frames on a stream: the one reader of frames, the frame writer and the padded writer.
// The forms they read and write are anytls_frame_codec's and anytls_padding_codec's.

#include <cstdint>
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

// Reads frames off a stream through a buffer of its own; a frame cut by a wait is continued.
class AnytlsFrameReader {
public:
    explicit AnytlsFrameReader(AsyncStream& stream) : stream_(stream) {}

    // The next frame; the end of the stream inside one is "unexpected end of file" (kind
    // end_of_stream), a command above 10 "unknown anytls command: {}".
    boost::asio::awaitable<Result<AnytlsFrame>> read_frame();
    // Exactly `out.size()` bytes of the stream, from the buffer first.
    boost::asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out);
    // Where the last failed read stopped.
    FramePart failed_part() const { return failed_part_; }
    // Whether the last failure was the stream ending cleanly between two frames.
    bool ended_between_frames() const { return ended_between_frames_; }
    // Whether the last failure was a command byte above 10 (nothing was wrong with the stream).
    bool bad_command() const { return bad_command_; }

private:
    // Tops the buffer up to at least `n` bytes.
    boost::asio::awaitable<Result<void>> fill(size_t n);

    AsyncStream& stream_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(16 * 1024);
    size_t begin_ = 0;
    size_t end_ = 0;
    FramePart failed_part_ = FramePart::Cmd;
    bool ended_between_frames_ = false;
    bool bad_command_ = false;
};

// Writes `run` (whole frames) as the session's scheme says, each piece a write of its own, then
// flushes. The first write or flush error ends it.
boost::asio::awaitable<Result<void>> write_with_padding(AsyncStream& writer, PaddingState& state,
                                                        std::span<const uint8_t> run);

}  // namespace korvane::proxy
