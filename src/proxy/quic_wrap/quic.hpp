#pragma once
// QUIC endpoints: a client over a socket the caller bound, and a server bound to a listen address,
// both handing out established connections with streams (as AsyncStreams) and datagrams.
//
// Every connection runs on a strand: a client's on the strand that reads its endpoint's socket (on
// the socket's executor), each server connection on one of its own on the next worker of the
// runtime. All operations below may be
// called from any executor; they hop to the connection's strand and back. Tasks that do much with
// one connection run best on `QuicConnection::executor()`, where the hops cost nothing.
//
// The QUIC and TLS libraries stay inside this directory; this header names neither.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proxy/stream.hpp"
#include "proxy/tls_options.hpp"
#include "utils/error.hpp"

namespace korvane::quic {

// The transport inputs of an endpoint, read by its caller from the configuration.
// The most stream data one connection holds for readers that have not taken it yet, all its
// streams together: the peer's bytes in flight (the connection's window) and what readers that
// stopped reading hold, each stream at most its own window.
inline constexpr uint64_t kReceiveHoldBound = uint64_t{80} << 20;

struct QuicSettings {
    std::chrono::seconds idle_timeout{30};            // 0: no idle timeout and no keep-alive
    std::optional<std::string> congestion_controller;  // "newreno", "cubic", "bbr" (any case); else BBR
    bool gso = false;
    bool mtu_discovery = true;
    uint16_t initial_mtu = 1400;
    uint16_t min_mtu = 1400;
    // Server: secret bytes that stay the same across restarts (the inbound's credentials). The
    // key of its stateless resets comes from them, so that after a restart the server can still
    // tell the clients of its former run that their connections are gone; empty: a random key.
    std::string reset_seed{};
};

// One stream of a connection. Bidirectional streams read and write; a unidirectional stream
// only writes (opened here) or only reads (accepted). `shutdown` finishes the sending side once
// what was written has gone out. Dropping the stream finishes its sending side and, when the
// peer's data has not all been read, asks the peer to stop sending (code 0).
class QuicStream : public proxy::HintedStream {
public:
    virtual int64_t id() const = 0;
    // Abandons the sending side (RESET_STREAM) / the receiving side (STOP_SENDING) with `code`.
    virtual void reset(uint64_t code) = 0;
    virtual void stop(uint64_t code) = 0;
};
using QuicStreamPtr = std::unique_ptr<QuicStream>;

struct QuicPathStats {
    uint64_t lost_packets = 0;
    uint64_t sent_packets = 0;
    uint16_t mtu = 0;                      // the path's current maximum UDP payload
    std::chrono::nanoseconds rtt{0};      // smoothed round-trip estimate
};

// An established connection, shared by everything that uses it; dropping the last handle (its
// streams hold one each) closes it with code 0.
class QuicConnection {
public:
    virtual ~QuicConnection() = default;

    virtual boost::asio::awaitable<Result<QuicStreamPtr>> open_bi() = 0;
    virtual boost::asio::awaitable<Result<QuicStreamPtr>> open_uni() = 0;
    // The next stream the peer opened; fails once the connection has closed.
    virtual boost::asio::awaitable<Result<QuicStreamPtr>> accept_bi() = 0;
    virtual boost::asio::awaitable<Result<QuicStreamPtr>> accept_uni() = 0;

    // Queues one datagram. Fails when the peer takes no datagrams, when `data` is larger than
    // max_datagram_size(), when the send buffer is full, or when the connection has closed. A
    // queued datagram may still be lost on the way.
    virtual boost::asio::awaitable<Result<void>> send_datagram(std::span<const uint8_t> data) = 0;
    // The next datagram received; fails once the connection has closed.
    virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> read_datagram() = 0;
    // The largest datagram payload the path takes now; 0 when the peer takes none.
    virtual size_t max_datagram_size() const = 0;

    // Stream bytes received and not yet given back to the peer's flow-control window: what
    // readers have not taken yet. 0 once every stream is read or dropped.
    virtual uint64_t held_receive_bytes() const = 0;
    // True once streams have waited for the idle timeout with nothing received while readers
    // hold so much of the peer's window that it may have no credit left: the connection is then
    // no place for new streams (those on it go on as their readers read).
    virtual bool receive_stalled() const = 0;

    // Closes with an application error code and reason; streams and waits then fail.
    virtual void close(uint64_t code, std::string_view reason) = 0;
    // Why the connection closed (the peer's or our own close, an idle timeout, a failure); none
    // while it is open.
    virtual std::optional<Error> close_reason() const = 0;

    virtual boost::asio::ip::udp::endpoint remote_address() const = 0;
    // A number that names this connection for as long as the process runs.
    virtual uint64_t stable_id() const = 0;
    virtual QuicPathStats path_stats() const = 0;
    // True only for a connection whose handshake passed JLS on both sides.
    virtual bool jls_authenticated() const = 0;
    // The application protocol agreed on, empty when none.
    virtual std::string alpn() const = 0;
    virtual boost::asio::any_io_executor executor() const = 0;
};
using QuicConnectionPtr = std::shared_ptr<QuicConnection>;

inline constexpr std::string_view kJlsRefused = "JLS hijacked or wrong pwd/iv";
inline constexpr std::string_view kListenerClosed = "Listener closed";
// The server name a client presents when none is configured.
inline constexpr std::string_view kDefaultServerName = "www.microsoft.com";

struct QuicClientOptions {
    bool verify_certificates = true;         // the negation of `insecure`
    std::optional<std::string> ca;           // extra roots, next to the system's
    std::optional<std::string> server_name;  // else kDefaultServerName
    std::optional<std::vector<std::string>> alpn;
    bool jls = false;
    std::string jls_username;
    std::string jls_password;
    QuicSettings settings;
};

class ClientEndpoint;

class QuicClient {
public:
    // Takes over `socket` (closed on failure). Needs a running runtime or an io_context behind
    // the socket's executor; the connections run on that executor.
    static Result<std::shared_ptr<QuicClient>> create(boost::asio::ip::udp::socket socket, QuicClientOptions options);
    ~QuicClient();

    // Dials `server`, completes the handshake and, with JLS on, refuses a server that did not
    // pass it (kJlsRefused). The caller bounds the time.
    boost::asio::awaitable<Result<QuicConnectionPtr>> connect(boost::asio::ip::udp::endpoint server);

    const std::string& server_name() const { return server_name_; }
    bool jls() const { return jls_; }
    boost::asio::ip::udp::endpoint local_address() const;

private:
    QuicClient() = default;
    std::string server_name_;
    bool jls_ = false;
    std::shared_ptr<ClientEndpoint> endpoint_;
};

class ServerEndpoint;
struct ServerArgs;

class QuicServer {
public:
    // Binds `listen` ("address:port", IPv6 in brackets) and starts accepting; established
    // connections wait in a queue of 200 for accept().
    static boost::asio::awaitable<Result<std::unique_ptr<QuicServer>>> create(std::string listen,
                                                                              proxy::InboundTlsOptions tls,
                                                                              QuicSettings settings);
    // Stops taking new connections; those already handed out keep running.
    ~QuicServer();

    // The next established connection, or kListenerClosed once the endpoint has stopped and the
    // queue is empty. One caller at a time.
    boost::asio::awaitable<Result<QuicConnectionPtr>> accept();

    boost::asio::ip::udp::endpoint local_address() const;

    // Closes every connection of the endpoint, handed out or not, with `code`, and completes once
    // each has sent its CONNECTION_CLOSE: what a server does as it shuts down, so that its clients
    // learn at once instead of by their idle timeout.
    boost::asio::awaitable<void> close_connections(uint64_t code);

private:
    QuicServer() = default;
    static boost::asio::awaitable<Result<std::unique_ptr<QuicServer>>> create_from(std::unique_ptr<ServerArgs> args);
    std::shared_ptr<ServerEndpoint> endpoint_;
};

}  // namespace korvane::quic
