#pragma once
// The "anytls" outbound: every TCP connection and UDP session becomes one stream of an AnyTLS
// session, taken from the idle pool or newly established.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "proxy/protocols/anytls/anytls_session.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/tls_options.hpp"

namespace korvane::proxy {

struct IdleSession {
    AnytlsSessionPtr session;
    std::chrono::steady_clock::time_point idle_since;
};

// Sessions without streams, waiting to be used again.
class AnytlsSessionPool {
public:
    void put(IdleSession entry);
    // The newest session (highest sequence number); none when the pool is empty or that one has
    // closed (it is dropped, the others stay).
    AnytlsSessionPtr take();
    // One cleaning round: closes and removes sessions idle longer than `idle_limit`, the longest
    // idle first, always leaving at least `min_keep`. Gives the number closed.
    size_t clean(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration idle_limit,
                 size_t min_keep);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<IdleSession> entries_;
};

class AnytlsClient {
public:
    // The connection to the server with its TLS handshake done, under the client's limits.
    using Dialer = std::function<boost::asio::awaitable<Result<ProxyStream>>()>;

    AnytlsClient(PasswordHash hash, bool disable_mux, Dialer dialer);

    // A pooled session, else a new one (always new with disable_mux).
    boost::asio::awaitable<Result<AnytlsSessionPtr>> take_idle_session();
    boost::asio::awaitable<Result<AnytlsSessionPtr>> new_session();
    // Runs the cleaner on `ex` until the pool is gone.
    void start_cleaner(const boost::asio::any_io_executor& ex);
    const std::shared_ptr<AnytlsSessionPool>& pool() const { return pool_; }

    static constexpr auto kCheckPeriod = std::chrono::seconds(30);
    static constexpr auto kIdleLimit = std::chrono::seconds(60);

private:
    AnytlsSession::IdleHook idle_hook() const;

    PasswordHash hash_;
    bool disable_mux_;
    Dialer dialer_;
    std::shared_ptr<AnytlsSessionPool> pool_ = std::make_shared<AnytlsSessionPool>();
    std::atomic<uint64_t> next_seq_{0};
    std::mutex padding_mutex_;
    PaddingScheme padding_ = PaddingScheme::default_scheme();
};

class AnytlsOutbound final : public Outbound, public std::enable_shared_from_this<AnytlsOutbound> {
public:
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    std::string_view protocol() const override { return "anytls"; }
    std::optional<std::string> unanswered_hint() const override { return unanswered_text("the password"); }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    // Both fail: streams come from sessions, not from a transport of their own.
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> connect(const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> connect_origin(const TargetAddr& target) override;

    AnytlsClient& client() { return *client_; }

    AnytlsOutbound(OutboundSettings settings, TargetAddr server);

private:
    // TCP to the server on the chosen interface, under the connect timeout.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial_server();

    TargetAddr server_;
    std::unique_ptr<AnytlsClient> client_;
};

}  // namespace korvane::proxy
