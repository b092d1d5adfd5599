#pragma once
// What both sides of a session do alike for one stream: the frames it queues (its Psh, then one
// Fin), the queue its session's read loop fills, the byte stream of a TCP connection over it and
// the read loop of a UDP-over-TCP stream.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "proxy/protocols/anytls/anytls_write_channel.hpp"
#include "proxy/stream.hpp"
#include "proxy/udp_session.hpp"
#include "utils/async_queue.hpp"

namespace korvane::proxy {

// The part of a received buffer that a stream's reader has not taken yet.
class PendingBytes {
public:
    size_t size() const { return data_.size() - pos_; }
    // An empty buffer is no data: it is dropped (a read of nothing would mean the end).
    void set(FrameData data);
    // Copies up to `n` bytes out; gives the count.
    size_t take(void* out, size_t n);

private:
    FrameData data_;
    size_t pos_ = 0;
};

// What a stream's reader is handed by its session.
struct StreamMessage {
    enum class Kind { Data, Fin, Error };
    Kind kind = Kind::Data;
    FrameData data;                      // Data: the payload
    std::shared_ptr<const Error> error;  // Error: why the stream ended, shared by the streams a session's end reaches

    static StreamMessage payload(FrameData data) { return {Kind::Data, std::move(data), nullptr}; }
    static StreamMessage fin() { return {Kind::Fin, {}, nullptr}; }
    static StreamMessage failure(std::shared_ptr<const Error> error) { return {Kind::Error, {}, std::move(error)}; }
};

using StreamQueue = AsyncQueue<StreamMessage>;

// One stream's end of its session. `tx` keeps the session's write channel open for as long as
// the stream may still send. Dropping the end sends the Fin unless it went already, and lets go
// of what is queued for it, so that the session's read budget gets it back at once.
class AnytlsStreamEnd {
public:
    AnytlsStreamEnd(std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx, uint32_t stream_id)
        : tx_(std::move(tx)), rx_(std::move(rx)), stream_id_(stream_id) {}
    ~AnytlsStreamEnd() { finish(); }
    AnytlsStreamEnd(const AnytlsStreamEnd&) = delete;
    AnytlsStreamEnd& operator=(const AnytlsStreamEnd&) = delete;

    uint32_t stream_id() const { return stream_id_; }
    // A Psh of `data` (at most 65535 bytes), copied once; never waits; false once the session's
    // write channel has closed.
    bool send_data(std::span<const uint8_t> data) { return tx_->push(AnytlsCommand::Psh, stream_id_, data); }
    // Waits while the session has more than its backlog of payload queued; false when cancelled.
    boost::asio::awaitable<bool> write_room() { return tx_->backlog.wait_for_room(); }
    // Queues the Fin the first time (a closed channel is ignored); later calls queue nothing.
    void send_fin();
    bool fin_sent() const { return fin_sent_.load(); }
    // The Fin unless it went, and nothing more is taken: what is queued is dropped.
    void finish();
    // The next message; none once the session has let go of the stream and its queue is empty.
    boost::asio::awaitable<Result<std::optional<StreamMessage>>> next() { return rx_->pop(); }
    // The next message if one is queued now.
    std::optional<StreamMessage> next_now() { return rx_->try_pop(); }

private:
    std::shared_ptr<AnytlsWriteChannel> tx_;
    std::shared_ptr<StreamQueue> rx_;
    uint32_t stream_id_;
    std::atomic<bool> fin_sent_{false};
};

// The stream of one proxied TCP connection, on either side. Reads end at the peer's Fin or when
// the session lets go of the stream; a failed read gives the error the session handed the
// stream. A read fills the caller's buffer from every payload already queued, not one frame's
// alone. Dropping it without a shutdown still sends its Fin.
class AnytlsStream : public HintedStream {
public:
    AnytlsStream(std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx, uint32_t stream_id)
        : end_(std::move(tx), std::move(rx), stream_id) {}

    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override;
    // One Psh of at most 65535 bytes; "session closed" (kind reset) once the write loop has ended.
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override;
    boost::asio::awaitable<Result<void>> flush() override;
    // Queues the Fin once.
    boost::asio::awaitable<Result<void>> shutdown() override;
    size_t buffered() const override { return pending_.size(); }

    uint32_t stream_id() const { return end_.stream_id(); }

protected:
    AnytlsStreamEnd end_;

private:
    PendingBytes pending_;
    // A Fin or an error met while a read took queued payloads: the next read's.
    std::optional<StreamMessage> held_;
    bool read_eof_ = false;
};

// How a side words the ends of its UDP-over-TCP streams.
struct UotEndWords {
    std::string_view closed;      // the session let go of the stream
    std::string_view fin;         // the peer's Fin
    std::string_view error_head;  // put in front of the error the session handed the stream; empty: none
};

// The packets of one UDP-over-TCP stream, cut from its data as it comes: one packet may come in
// several Psh frames and one frame may hold several packets.
class AnytlsUotStream {
public:
    struct Packet {
        std::optional<TargetAddr> addr;  // none in connect mode
        Payload payload;
    };

    AnytlsUotStream(std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx, uint32_t stream_id,
                    bool is_connect, const UotEndWords& words)
        : end_(std::move(tx), std::move(rx), stream_id), is_connect_(is_connect), words_(words) {}

    // One receiver at a time.
    boost::asio::awaitable<Result<Packet>> recv();
    AnytlsStreamEnd& end() { return end_; }
    bool is_connect() const { return is_connect_; }

private:
    AnytlsStreamEnd end_;
    bool is_connect_;
    const UotEndWords& words_;
    std::vector<uint8_t> buffer_;
};

}  // namespace korvane::proxy
