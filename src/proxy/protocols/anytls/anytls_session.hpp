#pragma once
// One AnyTLS client session: a connection to the server carrying many streams, its write loop
// (everything it sends goes through the padded writer) and read loop, the client stream of a TCP
// connection and the UDP session of a UDP-over-TCP stream.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/anytls/anytls_frame_io.hpp"
#include "proxy/protocols/anytls/anytls_read_budget.hpp"
#include "proxy/protocols/anytls/anytls_stream_end.hpp"
#include "proxy/protocols/anytls/anytls_write_channel.hpp"
#include "proxy/cancel_signal.hpp"
#include "proxy/stream.hpp"
#include "proxy/udp_session.hpp"

namespace korvane::proxy {

class AnytlsSession : public std::enable_shared_from_this<AnytlsSession> {
public:
    // Called, outside every lock of the session, when its last stream has gone.
    using IdleHook = std::function<void(const std::shared_ptr<AnytlsSession>&)>;

    AnytlsSession(uint64_t seq, PaddingScheme scheme, IdleHook on_idle = nullptr);

    // Runs the write loop and the read loop over `transport` on `ex`.
    static void start(const std::shared_ptr<AnytlsSession>& session, std::shared_ptr<AsyncStream> transport,
                      const boost::asio::any_io_executor& ex);

    struct OpenedStream {
        uint32_t stream_id;
        std::shared_ptr<StreamQueue> receiver;
        std::shared_ptr<AnytlsWriteChannel> sender;  // keeps the session
    };
    // Queues Syn and the target's Psh; "session write channel closed" once the write loop has ended.
    Result<OpenedStream> open_stream(const TargetAddr& target);
    // False once the write loop has ended (or is draining its last frames). Never waits.
    bool queue_frame(AnytlsFrame frame);
    // Waits while more than the backlog of payload is queued; false when cancelled.
    boost::asio::awaitable<bool> write_room() { return write_.backlog.wait_for_room(); }
    // The stream's entry goes; the session is idle when it was the last.
    void release_stream(uint32_t stream_id);

    // Ends the session at once: the remaining frames are dropped, every open stream reads `reason`
    // as an error, the connection closes.
    void fail(const Error& reason);
    // Ends the session after the frames already queued; open streams read an error.
    void close();

    bool closed() const { return closed_.load(); }
    uint64_t seq() const { return seq_; }
    CancelSignal close_signal() const { return close_signal_; }
    uint8_t server_version() const { return server_version_.load(); }
    size_t stream_count() const;
    PaddingState& padding() { return padding_; }

    // The two tasks; public for tests that drive a session over their own stream.
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<AnytlsSession> session,
                                                   std::shared_ptr<AsyncStream> writer);
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<AnytlsSession> session,
                                                  std::shared_ptr<AsyncStream> reader);

private:
    std::shared_ptr<StreamQueue> stream_queue(uint32_t stream_id) const;
    void end_streams(const Error& reason);
    void handle_frame(const AnytlsFrame& frame);

    mutable std::mutex streams_mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<StreamQueue>> streams_;
    AnytlsWriteChannel write_;
    AnytlsReadBudget read_budget_;
    CancelSignal close_signal_;
    CancelSignal read_done_;
    uint64_t seq_;
    PaddingState padding_;
    std::atomic<uint32_t> next_stream_id_{1};
    std::atomic<uint8_t> server_version_{1};
    std::atomic<bool> closed_{false};
    IdleHook on_idle_;
};

using AnytlsSessionPtr = std::shared_ptr<AnytlsSession>;

// A session over a connection whose TLS handshake is done: the preface in one write, the Settings
// frame queued to leave with the first stream, then both loops on the current executor.
boost::asio::awaitable<Result<AnytlsSessionPtr>> establish_anytls_session(std::shared_ptr<AsyncStream> transport,
                                                                          uint64_t seq, const PasswordHash& hash,
                                                                          PaddingScheme scheme,
                                                                          AnytlsSession::IdleHook on_idle);

// The stream of one proxied TCP connection. Dropping it sends its Fin (unless shut down already).
class AnytlsClientStream final : public AnytlsStream {
public:
    AnytlsClientStream(AnytlsSessionPtr session, AnytlsSession::OpenedStream opened);
    ~AnytlsClientStream() override;

    // "stream already closed" once shut down; else one Psh of at most 65535 bytes: a longer
    // write takes that much.
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override;
    // "stream already closed" once shut down, as a write.
    boost::asio::awaitable<Result<std::unique_ptr<WriteLoan>>> lend_write() override;

private:
    AnytlsSessionPtr session_;
};

// One UDP association as a UDP-over-TCP stream, every packet with its own address. Dropping it
// sends the stream's Fin. Its close signal is its own: the session's end fires it, but firing it
// (as the relay does when the association ends) ends only this stream, never the session.
class AnytlsOutboundUdpSession final : public UdpSession {
public:
    AnytlsOutboundUdpSession(AnytlsSessionPtr session, AnytlsSession::OpenedStream opened);
    ~AnytlsOutboundUdpSession() override;

    // A packet that does not fit one frame is refused.
    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                   const TargetAddr& dst) override;
    // One receiver at a time.
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;
    CancelSignal close_signal() override { return closed_; }

private:
    AnytlsSessionPtr session_;
    AnytlsUotStream stream_;
    CancelSignal closed_;
    CancelSignal::Subscription session_end_;
};

}  // namespace korvane::proxy
