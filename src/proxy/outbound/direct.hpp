#pragma once
// The outbound of kind "direct": TCP straight to the target, UDP over one local socket.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "config/config.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::proxy {

class DirectOutbound final : public Outbound {
public:
    DirectOutbound(std::string tag, const config::OutboundConfig& cfg);
    // The registry's constructor for "direct"; never fails.
    static Result<OutboundPtr> create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry& registry);

    std::string_view protocol() const override { return "direct"; }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> connect(const TargetAddr& target) override;
};

// One UDP association of the direct outbound. Replies from an address this session resolved
// from a domain come back as from that domain target, as the client addressed it.
class DirectUdpSession final : public UdpSession {
public:
    // Any UDP payload fits; nothing is cut.
    static constexpr size_t kMaxDatagram = 65535;

    DirectUdpSession(boost::asio::ip::udp::socket socket, std::optional<std::string> dns);

    // `src` is not used: the socket is this session's own.
    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                   const TargetAddr& dst) override;
    // The local side of every packet is 0.0.0.0:0.
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;
    // One packet after a wait, then every datagram already queued.
    boost::asio::awaitable<Result<std::vector<UdpPacket>>> recv_batch() override;
    CancelSignal close_signal() override { return close_; }

private:
    struct Received {
        boost::asio::ip::udp::endpoint sender;
        std::vector<uint8_t> bytes;
    };
    // The next queued datagram, or nothing when none is ready.
    Result<std::optional<Received>> try_receive();
    UdpPacket to_packet(Received r);
    boost::asio::awaitable<Result<SocketAddr>> destination(const TargetAddr& dst);

    boost::asio::ip::udp::socket socket_;
    std::optional<std::string> dns_;
    CancelSignal close_;
    // Domain target text to the address it resolved to, and back. Never pruned: a session
    // talks to few names.
    std::mutex names_mutex_;
    std::map<std::string, SocketAddr> resolved_;
    std::map<std::string, TargetAddr> reverse_;
};

}  // namespace korvane::proxy
