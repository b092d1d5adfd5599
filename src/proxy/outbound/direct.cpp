/*
 * Turns a target into an address and reaches it from this host without any proxy protocol. TCP
 * goes through connect, which resolves, refuses the proxy's own listeners and dials. UDP gets a
 * session around one bound socket; the session resolves each destination as it is sent to and
 * remembers the mapping both ways, so that replies can be labelled with the name the client used.
 * The name maps are guarded by names_mutex_, which is not held across a suspension.
 */
#include "proxy/outbound/direct.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/own_listeners.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;

namespace {
// Makes socket operations return their error code as a value, to be turned into a Result, instead
// of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

DirectOutbound::DirectOutbound(std::string tag, const config::OutboundConfig& cfg)
    : Outbound(outbound_settings(std::move(tag), cfg)) {}

Result<OutboundPtr> DirectOutbound::create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry&) {
    return OutboundPtr(std::make_shared<DirectOutbound>(std::move(tag), cfg));
}

awaitable<Result<ProxyStream>> DirectOutbound::open_stream() { co_return Error("not implemented"); }

awaitable<Result<ProxyStream>> DirectOutbound::handshake(ProxyStream stream, const TargetAddr&) {
    stream.reset();
    co_return Error("not implemented");
}

awaitable<Result<ProxyStream>> DirectOutbound::connect(const TargetAddr& target) {
    // The check runs on the resolved address, so a domain that points at one of the proxy's own
    // listeners is refused too.
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve(target));
    // It would come straight back in, and dial itself again until descriptors run out.
    if (is_own_listener(addr)) co_return Error(ErrorKind::refused, std::string(kTargetIsThisProxy));
    KV_CO_TRY_ASSIGN(ip::tcp::socket socket, co_await dial_tcp(addr));
    co_return TcpStream::make(std::move(socket));
}

awaitable<Result<std::shared_ptr<UdpSession>>> DirectOutbound::connect_udp(const TargetAddr& target) {
    // The address is handed to bind_udp only; the session does not keep it and can send to other
    // destinations.
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve(target));
    KV_CO_TRY_ASSIGN(ip::udp::socket socket, co_await bind_udp(addr));
    co_return std::shared_ptr<UdpSession>(std::make_shared<DirectUdpSession>(std::move(socket), dns()));
}

DirectUdpSession::DirectUdpSession(ip::udp::socket socket, std::optional<std::string> dns)
    : socket_(std::move(socket)), dns_(std::move(dns)) {
    // Receives after a readiness wait must never block a worker thread.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
}

// Socket targets return at once. For a domain the lock is released before the lookup, so two sends
// to a new name may both resolve it, and the later answer stays in the map.
awaitable<Result<SocketAddr>> DirectUdpSession::destination(const TargetAddr& dst) {
    if (const auto* s = dst.as_socket()) co_return *s;
    std::string key = dst.to_string();
    {
        std::lock_guard lock(names_mutex_);
        if (auto it = resolved_.find(key); it != resolved_.end()) co_return it->second;
    }
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve_target(dst, dns_));
    std::lock_guard lock(names_mutex_);
    resolved_.insert_or_assign(key, addr);
    // When two names resolve to the same address and port, replies from there are reported under
    // the name resolved last.
    reverse_.insert_or_assign(addr.to_string(), dst);
    co_return addr;
}

awaitable<Result<size_t>> DirectUdpSession::send_to(Payload payload, const TargetAddr&, const TargetAddr& dst) {
    KV_CO_TRY_ASSIGN(SocketAddr to, co_await destination(dst));
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(*payload), to.udp(), kTuple);
    if (ec) co_return io_error(ec).context("send_to failed");
    co_return n;
}

Result<std::optional<DirectUdpSession::Received>> DirectUdpSession::try_receive() {
    boost::system::error_code ec;
    // The size of the next datagram on Linux; never less than it elsewhere. Nothing queued reads
    // as 0 too, and a datagram landing before the receive below would be cut to nothing: a 0
    // takes room for the largest.
    size_t size = std::min(socket_.available(ec), kMaxDatagram);
    if (ec) return io_error(ec);
    if (size == 0) size = kMaxDatagram;
    Received r;
    r.bytes.resize(size);
    size_t n = socket_.receive_from(asio::buffer(r.bytes), r.sender, 0, ec);
    // Nothing was queued after all: an empty optional inside a success, which callers must tell
    // apart from an error.
    if (would_block(ec)) return std::optional<Received>{};
    if (ec) return io_error(ec);
    r.bytes.resize(n);
    return std::optional<Received>(std::move(r));
}

// The match is on address and port together, so a reply from another port of the same host keeps
// its plain address.
UdpPacket DirectUdpSession::to_packet(Received r) {
    SocketAddr from = SocketAddr::from(r.sender);
    TargetAddr src = from;
    {
        std::lock_guard lock(names_mutex_);
        if (auto it = reverse_.find(from.to_string()); it != reverse_.end()) src = it->second;
    }
    return UdpPacket{std::move(src), TargetAddr(), std::make_shared<const std::vector<uint8_t>>(std::move(r.bytes))};
}

awaitable<Result<UdpPacket>> DirectUdpSession::recv_from() {
    // A readiness wait can end with no datagram left to read; the loop then waits again rather
    // than returning an empty packet.
    for (;;) {
        auto [ec] = co_await socket_.async_wait(ip::udp::socket::wait_read, kTuple);
        if (ec) co_return io_error(ec);
        KV_CO_TRY_ASSIGN(auto got, try_receive());
        if (got) co_return to_packet(std::move(*got));
    }
}

awaitable<Result<std::vector<UdpPacket>>> DirectUdpSession::recv_batch() {
    std::vector<UdpPacket> out;
    KV_CO_TRY_ASSIGN(UdpPacket first, co_await recv_from());
    out.push_back(std::move(first));
    for (;;) {
        auto got = try_receive();
        // An error here ends the batch without being returned, so the packets already collected
        // still reach the caller.
        if (!got || !*got) break;
        out.push_back(to_packet(std::move(**got)));
    }
    co_return out;
}

}  // namespace korvane::proxy
