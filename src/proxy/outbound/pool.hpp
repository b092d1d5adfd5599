#pragma once
// Keeps a few transport streams to an outbound's server opened in advance, so that a connection
// can skip the TCP and TLS set-up. Everything but the stream itself is the inner outbound's.
// Callers that treat a pool apart (its failures are logged as a pool's) test for this type.

#include <cstddef>
#include <memory>

#include "proxy/outbound/outbound.hpp"

namespace korvane::proxy {

class PoolOutbound final : public Outbound {
public:
    // `capacity` streams at most wait in the pool; 1 to 65535.
    static Result<OutboundPtr> create(size_t capacity, OutboundPtr inner);

    std::string_view protocol() const override { return inner_->protocol(); }
    std::optional<std::string> unanswered_hint() const override { return inner_->unanswered_hint(); }
    // The pool carries no UDP.
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    // A waiting stream that is still usable ("using stream from pool"; those that are not are
    // dropped), else a fresh one while a refill pass starts.
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;
    // open_stream then handshake.
    boost::asio::awaitable<Result<ProxyStream>> connect(const TargetAddr& target) override;
    // The inner outbound's connect: a fresh stream, never one from the pool.
    boost::asio::awaitable<Result<ProxyStream>> connect_origin(const TargetAddr& target) override;
    bool is_pool() const override { return true; }
    // The inner outbound's answer.
    boost::asio::awaitable<Result<std::optional<bool>>> query_flag(std::string_view key,
                                                                   std::string_view value) override;

    struct Store;
    // The inner outbound's settings, which no protocol outbound changes once built.
    PoolOutbound(std::shared_ptr<Store> store, OutboundPtr inner);

private:
    // A waiting stream, or none after starting a refill pass when none runs.
    boost::asio::awaitable<std::optional<ProxyStream>> take_queued();

    std::shared_ptr<Store> store_;
    OutboundPtr inner_;
};

}  // namespace korvane::proxy
