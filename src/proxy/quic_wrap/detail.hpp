#pragma once
// Inside the QUIC room: the TLS context of an endpoint, the endpoint that owns a UDP socket and
// routes its packets by connection id, and the connection core that drives one ngtcp2 connection
// on its strand. Only this directory includes this header.

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "proxy/quic_wrap/jls.hpp"
#include "proxy/quic_wrap/quic.hpp"
#include "proxy/quic_wrap/transport_plan.hpp"

namespace korvane::quic::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// What every session of one endpoint shares: credentials, priorities, protocols, JLS secrets.
struct TlsContext {
    bool server = false;
    gnutls_certificate_credentials_t certificates = nullptr;
    gnutls_psk_server_credentials_t psk_server = nullptr;
    gnutls_priority_t priority = nullptr;
    std::vector<std::string> alpn;
    std::string server_name;   // client: presented and verified
    bool verify = false;       // client: check the certificate against the roots
    bool jls = false;
    jls::Key jls_key{};
    jls::Key jls_psk{};
    jls::ReplayGuard replay;   // server

    TlsContext() = default;
    TlsContext(const TlsContext&) = delete;
    ~TlsContext();
};

Result<std::shared_ptr<TlsContext>> make_client_tls(const QuicClientOptions& options);
Result<std::shared_ptr<TlsContext>> make_server_tls(const proxy::InboundTlsOptions& tls);
// The server's answer to a JLS client's pre-shared key: the key of its endpoint.
int jls_psk_lookup(gnutls_session_t session, const gnutls_datum_t* identity, gnutls_datum_t* key);

class ConnCore;

// Every connection id this room gives out has this length: short headers carry no length field.
inline constexpr size_t kCidLen = 18;
// A short-header packet shorter than this holds no header-protection sample (4 packet-number
// bytes and 16 sample bytes after the id): no connection could have sent it.
inline constexpr size_t kMinShortPacket = 1 + kCidLen + 4 + 16;

// The version and connection ids of one received datagram, or none when it cannot be a QUIC
// packet of ours: empty, shorter than its header, a version ngtcp2 does
// not speak (version negotiation included), an id longer than QUIC allows. Runs before any other
// ngtcp2 call sees the bytes: its decoders assert on some of these instead of failing.
std::optional<ngtcp2_version_cid> read_packet_head(const uint8_t* data, size_t len);

// Packets of one connection gathered over one receive batch, handed to its strand in one go.
struct PacketBatch {
    struct Item {
        uint32_t offset;
        uint32_t len;
        udp::endpoint from;
    };
    std::vector<uint8_t> bytes;
    std::vector<Item> items;
};

// One UDP socket and the connections on it, found by the ids they gave out.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    // `reset_key`: the key of reset tokens; none, a random one.
    Endpoint(udp::socket socket, std::shared_ptr<TlsContext> tls, TransportPlan plan,
             std::optional<std::array<uint8_t, 32>> reset_key = std::nullopt);
    virtual ~Endpoint();

    void start();
    // Sends one packet; called from connection strands (a synchronous send on the shared socket
    // reads only the descriptor, so it needs no strand of its own).
    void send(const uint8_t* data, size_t len, const udp::endpoint& to);
    // Sends packets of `segment` bytes each (the last may be shorter) in one system call: one
    // segmented datagram train with `gso`, else one batch of messages.
    void send_train(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to);

    // The stateless reset token of one of our ids: a keyed hash of the id, so that the endpoint can
    // answer for an id it no longer knows (of a former run too, when the key outlives it).
    void reset_token(const ngtcp2_cid& cid, uint8_t* token) const;
    // Closes every connection (CONNECTION_CLOSE with `code`), done once each has sent it.
    asio::awaitable<void> close_connections(uint64_t code);

    void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnCore>& core);
    void remove_cid(const ngtcp2_cid& cid);
    // The connection has ended: its ids go, and a stopped endpoint with no connections closes.
    void connection_done(ConnCore* core, const std::vector<std::string>& cids);
    // No new connections; the socket closes when the last one has ended.
    void stop();

    const std::shared_ptr<TlsContext>& tls() const { return tls_; }
    const TransportPlan& plan() const { return plan_; }
    udp::endpoint local_address() const { return local_; }
    asio::any_io_executor executor() { return strand_; }
    // The receive loop's strand: a client's connections run on it, so their packets go from the
    // socket to their streams without a hop.
    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

protected:
    virtual void on_unknown_packet(const uint8_t* data, size_t len, const udp::endpoint& from,
                                   const ngtcp2_version_cid& vc) = 0;
    virtual void on_closed() {}
    size_t connection_count();
    // Hands a packet to the connections with the peer at `from`, whatever id it carries.
    void deliver_to_peer(const uint8_t* data, size_t len, const udp::endpoint& from);
    bool stopped() const { return stopped_.load(); }

    asio::strand<asio::any_io_executor> strand_;
    udp::socket socket_;

private:
    asio::awaitable<void> receive_loop();
    void dispatch_packet(const uint8_t* data, size_t len, const udp::endpoint& from);
    void hand_off(const std::shared_ptr<ConnCore>& core, const uint8_t* data, size_t len, const udp::endpoint& from);
    void flush_handoffs();
    void close_socket();

    std::shared_ptr<TlsContext> tls_;
    TransportPlan plan_;
    std::array<uint8_t, 32> reset_key_{};
    udp::endpoint local_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<ConnCore>> cids_;
    std::unordered_set<ConnCore*> live_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> gso_;  // off for good once the device refuses a segmented send
    // Touched by the receive loop only: packets for connections on other strands.
    std::vector<std::pair<std::shared_ptr<ConnCore>, PacketBatch>> handoffs_;
};

// Where the core's handle is: the public QuicConnection made for it once it is established.
QuicConnectionPtr make_connection_handle(std::shared_ptr<ConnCore> core);

// Creates a client connection and starts its handshake; runs on `strand`.
Result<std::shared_ptr<ConnCore>> start_client_connection(std::shared_ptr<Endpoint> ep,
                                                          asio::strand<asio::any_io_executor> strand,
                                                          const udp::endpoint& remote);
// Creates a server connection from a client's first Initial packet; `retried_from` is the id of
// the client's first Initial when this one came back with our Retry token.
Result<std::shared_ptr<ConnCore>> start_server_connection(std::shared_ptr<Endpoint> ep,
                                                          asio::strand<asio::any_io_executor> strand,
                                                          const ngtcp2_pkt_hd& hd,
                                                          const udp::endpoint& remote,
                                                          const ngtcp2_cid* retried_from = nullptr);
// Hands a packet to the connection's strand.
void deliver_packet(const std::shared_ptr<ConnCore>& core, const uint8_t* data, size_t len, const udp::endpoint& from);
// Hands packets to the connection's strand in one go.
void deliver_packets(std::shared_ptr<ConnCore> core, PacketBatch batch);
// Feeds a packet to the connection at once: only on the connection's own strand.
void receive_packet(ConnCore& core, const uint8_t* data, size_t len, const udp::endpoint& from);
bool core_runs_on(const ConnCore& core, const asio::strand<asio::any_io_executor>& strand);
// Completes when the handshake has finished (and, with JLS, passed) or failed.
asio::awaitable<Result<void>> wait_handshake(std::shared_ptr<ConnCore> core);
bool core_jls_passed(const ConnCore& core);
void close_core(const std::shared_ptr<ConnCore>& core, uint64_t code, std::string_view reason);
// The same, done once the close has been sent.
asio::awaitable<void> close_core_sent(std::shared_ptr<ConnCore> core, uint64_t code);
asio::any_io_executor core_executor(const ConnCore& core);
udp::endpoint core_remote(const ConnCore& core);

std::string cid_key(const ngtcp2_cid& cid);
std::string cid_key(const uint8_t* data, size_t len);

}  // namespace korvane::quic::detail
