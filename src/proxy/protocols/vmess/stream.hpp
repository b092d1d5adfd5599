#pragma once
// The VMess body over the connection to the server: writes become sealed chunks, reads check the
// server's response header once and then hand out the opened chunks.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/vmess/chunk_codec.hpp"
#include "proxy/protocols/vmess/header_codec.hpp"
#include "proxy/protocols/vmess/user_codec.hpp"
#include "proxy/stream.hpp"

namespace korvane::proxy::vmess {

// Stream errors of the body.
inline constexpr std::string_view kVmessEof = "unexpected EOF";
inline constexpr std::string_view kVmessWriteZero = "write zero";

// "{head}: {error}" in one message, of the error's kind: the router shows messages alone.
Error headed(std::string_view head, const Error& error);

// Unix seconds as the request carries them: the system clock, moved by KORVANE_TEST_VMESS_CLOCK_OFFSET
// (signed seconds; tests only); "check your system clock" before the epoch.
Result<uint64_t> vmess_request_time();

class VmessStream final : public HintedStream {
public:
    // Writes the whole request for `user` on `inner` and flushes it; the response is checked by
    // the first read, not awaited here.
    static boost::asio::awaitable<Result<std::unique_ptr<VmessStream>>> connect(ProxyStream inner,
                                                                               const VmessUser& user);

    VmessStream(ProxyStream inner, const SessionMaterial& session, VmessSecurity security, bool is_aead);

    // Every chunk already in the buffer, as much of their plaintext as `buf` holds, in one read:
    // it waits only while not even one chunk is complete, and takes more from the connection
    // without waiting once it has one. A chunk not yet complete waits for a later read. An empty
    // chunk from the server reads as the end, after what came before it.
    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override;
    // The plaintext of one chunk at most: a UDP body, where every chunk is a datagram.
    boost::asio::awaitable<Result<size_t>> read_chunk(boost::asio::mutable_buffer buf);
    // Up to 64 KiB in one write, sealed as chunks of up to 16368 bytes (16384 without a cipher)
    // and sent together. A write that failed or was cancelled leaves its chunks pending: the next
    // write finishes those very bytes, never sealing them again, and reports their count whatever
    // it is offered, so the caller must offer the same data again. An empty write sends nothing:
    // an empty chunk would end the body at the server.
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override;
    // Passed to the connection; it does not finish a pending chunk.
    boost::asio::awaitable<Result<void>> flush() override;
    // Sends the empty chunk that ends the body (once), then shuts the connection's sending side.
    boost::asio::awaitable<Result<void>> shutdown() override;
    void close_with_reset() override { inner_->close_with_reset(); }
    size_t buffered() const override { return state_ == ReadState::Deliver ? remaining_ : 0; }

    bool write_pending() const { return wpending_; }
    // The most plaintext one chunk of this stream carries.
    size_t max_chunk_plain() const { return write_cipher_.max_plain(); }

private:
    enum class ReadState : uint8_t { AwaitHeader, HeaderPayload, ChunkLength, ChunkBody, Deliver };

    // Seals `plain` (at most one write's worth) as the pending chunks in wbuf_; an empty span
    // makes the one empty chunk that ends the body.
    void seal_chunks(std::span<const uint8_t> plain);
    boost::asio::awaitable<Result<void>> write_pending_chunk();
    // Until `n` unconsumed bytes are in the read buffer; "unexpected EOF" when the server ends first.
    boost::asio::awaitable<Result<void>> gather(size_t n);
    // Moves what is not consumed to the front of the read buffer, with room for `n` bytes.
    void make_room(size_t n);
    // Runs the read states up to the next plaintext; false when the chunk read was empty.
    boost::asio::awaitable<Result<bool>> next_chunk();
    boost::asio::awaitable<Result<size_t>> read_body(boost::asio::mutable_buffer buf, bool more_chunks);
    // The first chunk's plaintext after next_chunk, then, for read_some, the chunks that follow.
    size_t deliver(boost::asio::mutable_buffer buf, bool more_chunks);
    // Opens the complete chunks that follow into `out`, taking from the connection only what
    // waits there already; stops before an empty chunk or a faulty one, which the next read meets.
    size_t deliver_ready(uint8_t* out, size_t room);
    // Whatever the connection has received, without waiting; false when nothing came.
    bool read_waiting_bytes();

    ProxyStream inner_;
    VmessChunkCipher read_cipher_;
    VmessChunkCipher write_cipher_;
    SessionMaterial session_;
    bool is_aead_;

    ReadState state_ = ReadState::AwaitHeader;
    size_t field_len_ = 0;   // HeaderPayload: the sealed header's length; ChunkBody: L
    size_t deliver_at_ = 0;  // Deliver: where the plaintext left to hand out begins
    size_t remaining_ = 0;   // Deliver: how much of it is left
    std::optional<Error> read_error_;
    // How the connection's end reads: marked unanswered while the server has sent nothing.
    Error ended(Error e) const;
    // The end or failure a read without waiting met, for the next wait to report.
    std::optional<Error> inner_end_;
    // Whether the server has sent a byte: an end before the first says it never answered.
    bool answered_ = false;
    // Bytes from the connection, read ahead: [rstart_, rend_) is not consumed yet.
    std::vector<uint8_t> rbuf_;
    size_t rstart_ = 0;
    size_t rend_ = 0;

    std::vector<uint8_t> wbuf_;  // the encoded chunks being written: its first wlen_ bytes
    size_t wlen_ = 0;
    bool wpending_ = false;
    size_t wplain_ = 0;  // plaintext bytes of the pending chunks
    size_t wdone_ = 0;   // bytes of wbuf_ the connection has taken
    bool end_sent_ = false;
};

}  // namespace korvane::proxy::vmess
