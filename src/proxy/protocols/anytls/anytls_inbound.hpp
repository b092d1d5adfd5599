#pragma once
// The AnyTLS server: the inbound that listens and authenticates, the session that demultiplexes a
// client's frames, and the two objects a client stream becomes for the router: a byte stream, or a
// UDP session carried as UDP over TCP.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "proxy/protocols/anytls/anytls_proto.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/stream.hpp"
#include "proxy/tls_options.hpp"
#include "proxy/udp_session.hpp"
#include "proxy/protocols/anytls/anytls_write_channel.hpp"
#include "utils/async_queue.hpp"

namespace korvane::proxy {

using ServerStreamQueue = AsyncQueue<StreamMessage>;

// One handle on a session's write channel; the channel closes when the last handle goes, so the
// write loop still sends the last frames of streams that outlive the session's reading side.
class AnytlsFrameSender {
public:
    explicit AnytlsFrameSender(std::shared_ptr<AnytlsWriteChannel> channel) : channel_(std::move(channel)) {}
    ~AnytlsFrameSender() { channel_->frames.close(); }
    AnytlsFrameSender(const AnytlsFrameSender&) = delete;
    AnytlsFrameSender& operator=(const AnytlsFrameSender&) = delete;
    // Never waits: the reading side's answers go out however full the channel is.
    bool send(AnytlsFrame frame) { return channel_->push(std::move(frame)); }
    // Waits while the channel holds more than its backlog of payload; false when cancelled.
    boost::asio::awaitable<bool> room() { return channel_->backlog.wait_for_room(); }

private:
    std::shared_ptr<AnytlsWriteChannel> channel_;
};
using SharedFrameSender = std::shared_ptr<AnytlsFrameSender>;

// A client's TCP stream. Dropping it without a shutdown still sends its Fin.
class AnytlsStream final : public AsyncStream {
public:
    AnytlsStream(SharedFrameSender tx, std::shared_ptr<ServerStreamQueue> rx, uint32_t stream_id);
    ~AnytlsStream() override;

    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override;
    // One Psh of at most 65535 bytes; "session closed" once the write loop has ended.
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override;
    boost::asio::awaitable<Result<void>> flush() override;
    boost::asio::awaitable<Result<void>> shutdown() override;
    size_t buffered() const override { return pending_.size(); }

private:
    SharedFrameSender tx_;
    std::shared_ptr<ServerStreamQueue> rx_;
    uint32_t stream_id_;
    PendingBytes pending_;
    bool shut_down_ = false;
};

// A client's UDP-over-TCP stream as the inbound side of a UDP session.
class AnytlsUdpOverTcp final : public UdpSession {
public:
    AnytlsUdpOverTcp(TargetAddr client, TargetAddr destination, bool is_connect, SharedFrameSender tx,
                     std::shared_ptr<ServerStreamQueue> rx, uint32_t stream_id);
    ~AnytlsUdpOverTcp() override;

    // Gives the encoded length; a packet too large for one frame is refused.
    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                   const TargetAddr& dst) override;
    // One receiver at a time; "UDP stream closed" at the stream's end.
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;

private:
    TargetAddr client_;
    TargetAddr destination_;
    bool is_connect_;
    SharedFrameSender tx_;
    std::shared_ptr<ServerStreamQueue> rx_;
    uint32_t stream_id_;
    std::vector<uint8_t> buffer_;
};

// What a session does with the streams its client opens.
struct AnytlsStreamHandlers {
    std::function<void(ProxyStream stream, TargetAddr target)> tcp;
    std::function<void(std::shared_ptr<UdpSession> session, TargetAddr destination)> udp;
};

struct AnytlsServerParams {
    SocketAddr client_addr;
    PasswordHash password_hash{};
    // How long the preface may take after the TLS handshake.
    std::chrono::steady_clock::duration preface_limit = std::chrono::seconds(30);
};

// One authenticated session over an established TLS stream, until the client goes; errors are
// the session's end for the caller to log.
boost::asio::awaitable<Result<void>> anytls_server_session(std::shared_ptr<AsyncStream> tls, AnytlsServerParams params,
                                                           AnytlsStreamHandlers handlers);

class AnytlsInbound final : public Inbound {
public:
    // "anytls inbound requires password", the TLS options' error, "requires address",
    // "requires port", "Invalid address".
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);

    AnytlsInbound(std::string tag, InboundTlsOptions tls, std::chrono::seconds idle_timeout, SocketAddr listen_addr,
                  PasswordHash hash);
    std::string_view protocol() const override { return "anytls"; }
    const std::string& tag() const override { return tag_; }
    std::chrono::seconds handshake_timeout() const { return idle_timeout_; }
    boost::asio::awaitable<Result<void>> run() override;

private:
    std::string tag_;
    InboundTlsOptions tls_;
    std::chrono::seconds idle_timeout_;
    SocketAddr listen_addr_;
    PasswordHash hash_;
};

}  // namespace korvane::proxy
