#pragma once
// The ShadowQUIC client: one cached QUIC connection per outbound carries every TCP connection on
// a bidirectional stream of its own and every UDP flow as an association. The connection is built
// on first use, rebuilt when it has closed or a stream cannot be opened on it, and forgotten when
// the default interface changes.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "proxy/protocols/shadowquic/shadowquic_codec.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/protocols/shadowquic/shadowquic_udp.hpp"
#include "proxy/tls_options.hpp"
#include "proxy/quic_wrap/quic.hpp"
#include "utils/wait_list.hpp"

namespace korvane::proxy {

class ShadowQuicOutbound final : public Outbound, public std::enable_shared_from_this<ShadowQuicOutbound> {
public:
    // The TLS options' error; without JLS "shadowquic outbound '{}' requires username" / "…
    // requires password"; "… requires address" / "… requires port"; the address parser's error.
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);
    static Result<std::shared_ptr<ShadowQuicOutbound>> build(std::string tag, const config::OutboundConfig& cfg);

    // connect_timeout is a fixed 10 s: the configured value bounds the QUIC handshake instead.
    explicit ShadowQuicOutbound(OutboundSettings settings) : Outbound(std::move(settings)) {}

    std::string_view protocol() const override { return "shadowquic"; }
    std::optional<std::string> unanswered_hint() const override { return unanswered_text("the username and password"); }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    // Writes the Connect request; no answer is awaited.
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;
    boost::asio::awaitable<std::optional<PathStats>> uplink_path_stats() override;
    boost::asio::awaitable<std::optional<PathStats>> downlink_path_stats() override;

    struct Live {
        quic::QuicConnectionPtr conn;
        QuicUdpStatePtr udp_state;
    };
    // The cached connection while it is open, else a new one (built, authenticated, cached). One
    // build at a time: callers that come while one is under way wait for it and share its
    // answer, its error included.
    boost::asio::awaitable<Result<Live>> get_connection();
    // A new bidirectional stream, retried once on a new connection.
    boost::asio::awaitable<Result<std::pair<quic::QuicStreamPtr, Live>>> open_bistream();
    // Drops the cached connection; what an interface change does.
    void forget_connection();

    // How a new connection is made; tests put a fake in place of resolve, bind and handshake.
    struct Dialed {
        quic::QuicConnectionPtr conn;
        std::shared_ptr<void> keep;  // what must live as long as the connection (its client)
    };
    using Dialer = std::function<boost::asio::awaitable<Result<Dialed>>()>;
    void set_dialer(Dialer dialer) { dialer_ = std::move(dialer); }

    UdpMode udp_mode() const { return udp_mode_; }
    const std::optional<codec::ShadowQuicCredential>& credential() const { return credential_; }
    std::chrono::seconds handshake_limit() const { return handshake_limit_; }
    std::chrono::seconds idle_timeout() const { return idle_timeout_; }
    const TargetAddr& server() const { return server_; }

private:
    struct Cached {
        quic::QuicConnectionPtr conn;
        std::shared_ptr<void> client;
        QuicUdpStatePtr udp_state;
    };
    // The build under way: its answer once it has one; none when its builder went away first.
    struct Build {
        std::optional<Result<Live>> answer;
    };
    struct Cache {
        std::mutex mutex;
        std::optional<Cached> entry;
        std::shared_ptr<Build> building;
        ThreadSafeWaitList waiting;  // callers waiting for `building`
    };

    boost::asio::awaitable<Result<Dialed>> dial();
    boost::asio::awaitable<Result<Cached>> build_connection();
    void start_keeper();

    OutboundTlsOptions tls_;
    std::chrono::seconds handshake_limit_{30};
    std::chrono::seconds idle_timeout_{30};
    TargetAddr server_;
    quic::QuicSettings settings_;
    std::optional<codec::ShadowQuicCredential> credential_;
    UdpMode udp_mode_ = UdpMode::OverStream;
    std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
    Dialer dialer_;
};

// The server's view of the path: the statistics request on a new stream of `conn`.
boost::asio::awaitable<Result<PathStats>> request_server_stats(quic::QuicConnection& conn);

}  // namespace korvane::proxy
