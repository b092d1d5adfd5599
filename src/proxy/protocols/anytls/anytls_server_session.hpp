#pragma once
// One AnyTLS server session: a client's connection carrying many streams, its read loop (which
// demultiplexes the client's frames and hands each stream it opens to the router) and write
// loop, and the UDP session of a UDP-over-TCP stream. A TCP stream is an AnytlsStream.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/anytls/anytls_frame_io.hpp"
#include "proxy/protocols/anytls/anytls_read_budget.hpp"
#include "proxy/protocols/anytls/anytls_stream_end.hpp"
#include "proxy/protocols/anytls/anytls_write_channel.hpp"
#include "proxy/stream.hpp"
#include "proxy/udp_session.hpp"

namespace korvane::proxy {

// What a session does with the streams its client opens.
struct AnytlsStreamHandlers {
    std::function<void(ProxyStream stream, TargetAddr target)> tcp;
    std::function<void(std::shared_ptr<UdpSession> session, TargetAddr destination)> udp;
};

// The streams one session may hold at once, from their Syn until the stream is dropped: SYNs
// waiting for their target or their outbound as much as streams being relayed. Each may hold an
// outbound connection, so this bounds the descriptors (and the memory) one client can take. A
// Syn beyond it is refused on its own; the session and its other streams go on.
inline constexpr size_t kSessionStreamLimit = 256;
// The text of the SynAck that refuses such a stream.
inline constexpr std::string_view kTooManyStreams = "too many open streams";

// The places among a session's open streams. A stream keeps its place until it is dropped,
// wherever that happens: the router may hold one long after the client's Fin or a new Syn for its
// id. Taken by the read loop only; given back from any thread.
class AnytlsStreamSlots {
public:
    using Slot = std::shared_ptr<const void>;
    explicit AnytlsStreamSlots(size_t limit) : count_(std::make_shared<Count>(limit)) {}
    // A place that is given back when the last copy goes; none while all are taken.
    Slot take();

private:
    struct Count {
        explicit Count(size_t limit) : limit(limit) {}
        const size_t limit;
        std::atomic<size_t> used{0};
    };
    std::shared_ptr<Count> count_;
};

struct AnytlsServerParams {
    SocketAddr client_addr;
    PasswordHash password_hash{};
    // How long the preface may take after the TLS handshake.
    std::chrono::steady_clock::duration preface_limit = std::chrono::seconds(30);
};

class AnytlsServerSession {
public:
    AnytlsServerSession(std::shared_ptr<AsyncStream> tls, AnytlsServerParams params, AnytlsStreamHandlers handlers);

    // The preface and the client's Settings, then the write loop and the read loop until the
    // client goes. Errors are the session's end for the caller to log; once the frames flow, a
    // read error is a normal end.
    boost::asio::awaitable<Result<void>> run();

private:
    enum class StreamState { Pending, WaitingUot, Active };
    struct Entry {
        StreamState state = StreamState::Pending;
        std::shared_ptr<StreamQueue> data;  // Active only
        AnytlsStreamSlots::Slot slot;       // until the stream is made, which then holds it
    };
    using Entries = std::unordered_map<uint32_t, Entry>;

    // The client's version.
    boost::asio::awaitable<Result<uint8_t>> handshake();
    // Until the input ends or an Alert; true when the client ended cleanly.
    boost::asio::awaitable<bool> read_loop();
    void handle_frame(const AnytlsFrame& frame);
    void on_syn(uint32_t id);
    void on_psh(const AnytlsFrame& frame);
    // The stream's first Psh: its target.
    void open_stream(Entries::iterator it, const AnytlsFrame& frame);
    // The second Psh of a stream to the UDP-over-TCP address: its request.
    void open_uot(Entries::iterator it, const AnytlsFrame& frame);
    // The client learns of a stream refused by its Fin.
    void refuse(Entries::iterator it);
    // Forgets the streams that have been dropped while the client has not sent their Fin.
    void forget_dropped_streams();
    void end_streams(bool clean);

    // Sends what the read loop and the streams queue; outlives the session while streams hold
    // their handles on the channel.
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<AsyncStream> tls,
                                                   std::shared_ptr<AnytlsWriteChannel> channel,
                                                   AnytlsReadBudget read_budget);

    std::shared_ptr<AsyncStream> tls_;
    AnytlsServerParams params_;
    AnytlsStreamHandlers handlers_;
    AnytlsFrameReader reader_;
    AnytlsReadBudget budget_;
    // The read loop's handle on the write channel; the streams hold copies.
    std::shared_ptr<AnytlsWriteChannel> tx_;
    Entries streams_;
    AnytlsStreamSlots slots_{kSessionStreamLimit};
};

// One authenticated session over an established TLS stream, until the client goes; errors are
// the session's end for the caller to log.
boost::asio::awaitable<Result<void>> anytls_server_session(std::shared_ptr<AsyncStream> tls, AnytlsServerParams params,
                                                           AnytlsStreamHandlers handlers);

// A client's UDP-over-TCP stream as the inbound side of a UDP session. Dropping it sends its Fin.
class AnytlsUdpOverTcp final : public UdpSession {
public:
    AnytlsUdpOverTcp(TargetAddr client, TargetAddr destination, bool is_connect,
                     std::shared_ptr<AnytlsWriteChannel> tx, std::shared_ptr<StreamQueue> rx, uint32_t stream_id,
                     AnytlsStreamSlots::Slot slot = {});

    // Gives the encoded length; a packet too large for one frame is refused.
    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                   const TargetAddr& dst) override;
    // One receiver at a time; "UDP stream closed" at the stream's end.
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;

private:
    TargetAddr client_;
    TargetAddr destination_;
    AnytlsUotStream stream_;
    AnytlsStreamSlots::Slot slot_;
};

}  // namespace korvane::proxy
