/*
 * Reaches targets through an upstream SOCKS5 server. For TCP, open_stream dials the server and
 * handshake then negotiates and sends CONNECT on that stream, which afterwards carries the
 * payload. For UDP, connect_udp dials a control connection, asks for an association and connects a
 * UDP socket to the relay address it gets back. The session and a detached watcher share a
 * Control: the watcher fires `closed` when the control connection ends, and the session fires
 * `dropped` when it is destroyed.
 */
#include "proxy/protocols/socks5/socks5_outbound.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy/socks_addr_read.hpp"
#include "proxy/protocols/socks5/socks5_codec.hpp"
#include "proxy/timeout.hpp"
#include "utils/log_task_end.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;
namespace s5 = codec::socks5;
using asio::awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// `bytes` is a reference, so the vector must live until the write is done; a temporary inside the
// awaited expression does.
awaitable<Result<void>> write_message(AsyncStream& s, const std::vector<uint8_t>& bytes) {
    co_return co_await write_all(s, asio::buffer(bytes));
}

// Greeting, method selection and, when the server asks for it, the username/password exchange.
awaitable<Result<void>> negotiate_method(AsyncStream& s, const Socks5Outbound& outbound) {
    const auto& creds = outbound.credentials();
    // Username/password is offered only when credentials are configured. The server may still
    // choose no authentication, which ends the negotiation early.
    KV_CO_TRY(co_await write_message(s, s5::client_greeting(creds.has_value())));
    std::array<uint8_t, 2> choice{};
    KV_CO_TRY(co_await read_exact(s, asio::buffer(choice)));
    if (choice[0] != s5::kVersion)
        co_return Error(fmt::format("SOCKS5 proxy handshake failed: invalid version {}", choice[0]));
    if (choice[1] == s5::kMethodNone) co_return Result<void>{};
    if (choice[1] != s5::kMethodUserPass)
        co_return Error(fmt::format("SOCKS5 proxy handshake failed: unsupported method {}", choice[1]));
    // Reached when the server picks a method that the greeting did not offer.
    if (!creds) co_return Error("SOCKS5 proxy requested auth but no credentials provided");
    KV_CO_TRY_ASSIGN(auto request, s5::client_auth_request(creds->username, creds->password));
    KV_CO_TRY(co_await write_message(s, request));
    std::array<uint8_t, 2> status{};
    KV_CO_TRY(co_await read_exact(s, asio::buffer(status)));
    if (status[1] != 0) co_return Error("SOCKS5 authentication failed");
    co_return Result<void>{};
}

// The version and reply code of a request's answer.
awaitable<Result<uint8_t>> read_reply_code(AsyncStream& s) {
    // Version, reply code and a reserved byte. The bound address that follows is left in the
    // stream, and a caller that goes on using the stream has to read it first.
    std::array<uint8_t, 3> head{};
    KV_CO_TRY(co_await read_exact(s, asio::buffer(head)));
    if (head[0] != s5::kVersion) co_return Error("Invalid SOCKS5 reply version");
    co_return head[1];
}

// The watched control connection of one association. The watcher reads it (and discards what
// arrives) until it ends, `cancel` fires or the session goes; then `closed` fires.
struct Control {
    explicit Control(ip::tcp::socket s) : socket(std::move(s)) {}
    ip::tcp::socket socket;
    CancelSignal closed;   // the control connection ended
    CancelSignal dropped;  // the session is gone
};

// Holds its own reference to the Control, so it can finish after the session is gone. The server
// sends nothing of use here once the association stands; reading is the way to notice the end.
awaitable<void> watch_socks5_outbound_control(std::shared_ptr<Control> control, CancelSignal cancel) {
    using namespace asio::experimental::awaitable_operators;
    std::array<uint8_t, 1> byte{};
    for (;;) {
        auto read = [&]() -> awaitable<bool> {
            auto [ec, n] = co_await control->socket.async_read_some(asio::buffer(byte), kTuple);
            co_return !ec && n > 0;
        };
        auto r = co_await (read() || cancel.wait() || control->dropped.wait());
        // Goes on only if the read won and brought a byte. An error, a 0-byte read or either
        // signal ends the loop.
        if (r.index() != 0 || !std::get<0>(r)) break;
    }
    // Fires whatever ended the loop, so a receiver waiting in the session wakes up and later sends
    // fail.
    control->closed.cancel();
    boost::system::error_code ignored;
    control->socket.close(ignored);
}

// One association seen from the client side. The UDP socket must already be connected to the
// relay: sends name no address, and the system delivers datagrams from that peer alone.
class Socks5OutboundUdpSession final : public UdpSession {
public:
    Socks5OutboundUdpSession(ip::udp::socket socket, std::shared_ptr<Control> control, CancelSignal cancel)
        : socket_(std::move(socket)), control_(std::move(control)), cancel_(std::move(cancel)),
          recv_buf_(s5::kMaxDatagram + 1) {}

    ~Socks5OutboundUdpSession() override {
        // The server sees the end of the control stream; the watcher then lets go of it.
        boost::system::error_code ignored;
        control_->socket.shutdown(ip::tcp::socket::shutdown_send, ignored);
        // The socket is not closed here, as the watcher may have a read pending on it; the signal
        // makes the watcher close it.
        control_->dropped.cancel();
    }

    awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr&, const TargetAddr& dst) override {
        if (control_->closed.is_cancelled()) co_return Error("Control stream closed");
        // In the datagram's header a domain travels behind a single length byte, so a longer one
        // could not be encoded.
        if (auto d = dst.as_domain(); d && d->host.size() > kMaxDomainLen) co_return Error("Domain name too long");
        auto datagram = s5::encode_udp_datagram(dst, *payload);
        auto [ec, n] = co_await socket_.async_send(asio::buffer(datagram), kTuple);
        if (ec) co_return io_error(ec);
        co_return payload->size();
    }

    awaitable<Result<UdpPacket>> recv_from() override {
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
            auto receive = [&]() -> awaitable<std::pair<boost::system::error_code, size_t>> {
                auto [ec, n] = co_await socket_.async_receive(asio::buffer(recv_buf_), kTuple);
                co_return std::pair{ec, n};
            };
            // Checked on each pass, so a signal fired between calls or while a bad datagram was
            // being skipped ends the session before another wait starts.
            if (control_->closed.is_cancelled()) co_return Error("Control stream closed");
            if (cancel_.is_cancelled()) co_return Error("Session closed");
            auto r = co_await (receive() || control_->closed.wait() || cancel_.wait());
            if (r.index() == 1) co_return Error("Control stream closed");
            if (r.index() == 2) co_return Error("Session closed");
            auto [ec, n] = std::get<0>(r);
            if (ec) co_return io_error(ec);
            if (n > s5::kMaxDatagram) continue;  // truncated: never relay a part
            std::span<const uint8_t> datagram(recv_buf_.data(), n);
            auto decoded = s5::decode_udp_datagram(datagram);
            if (!decoded) continue;
            // The source is the address the relay wrote into the header, not the relay's own. The
            // destination is left empty.
            co_return UdpPacket{std::move(decoded->addr), TargetAddr(),
                                make_payload(datagram.subspan(decoded->payload_offset))};
        }
    }

    // The same signal that recv_from and the watcher wait on: firing it ends both.
    CancelSignal close_signal() override { return cancel_; }

private:
    ip::udp::socket socket_;
    std::shared_ptr<Control> control_;
    CancelSignal cancel_;
    std::vector<uint8_t> recv_buf_;  // one receiver at a time
};

}  // namespace

Socks5Outbound::Socks5Outbound(OutboundSettings settings, TargetAddr server, std::optional<Credentials> credentials)
    : Outbound(std::move(settings)), server_(std::move(server)), credentials_(std::move(credentials)) {}

Result<OutboundPtr> Socks5Outbound::create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry&) {
    KV_TRY_ASSIGN(TargetAddr server, outbound_server("socks5", tag, cfg));
    std::optional<Credentials> creds;
    // Both must be configured; with just one of them the outbound has no credentials and offers no
    // authentication.
    if (cfg.username && cfg.password) {
        // Each travels behind one length byte; a longer one would corrupt the exchange.
        if (!s5::check_credential_lengths(*cfg.username, *cfg.password))
            return Error(fmt::format("socks5 outbound '{}' username or password longer than 255 bytes", tag));
        creds = Credentials{*cfg.username, *cfg.password};
    }
    return OutboundPtr(
        std::make_shared<Socks5Outbound>(outbound_settings(std::move(tag), cfg), std::move(server), std::move(creds)));
}

awaitable<Result<ProxyStream>> Socks5Outbound::open_stream() {
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve(server_));
    KV_CO_TRY_ASSIGN(ip::tcp::socket socket, co_await dial_tcp(addr));
    co_return TcpStream::make(std::move(socket));
}

awaitable<Result<ProxyStream>> Socks5Outbound::handshake(ProxyStream stream, const TargetAddr& target) {
    // The limit spans the whole exchange, not each read. The message gives whole seconds, rounded
    // down: 2500 ms would read as 2s.
    auto r = co_await with_timeout(socks5_client_connect(std::move(stream), target, *this), connect_timeout());
    if (!r)
        co_return Error(ErrorKind::timeout,
                        fmt::format("Timeout after {}s",
                                    std::chrono::duration_cast<std::chrono::seconds>(connect_timeout()).count()));
    if (!*r) co_return std::move(*r).error().context("Handshake execution failed");
    co_return std::move(*r).value();
}

awaitable<Result<ProxyStream>> socks5_client_connect(ProxyStream stream, const TargetAddr& target,
                                                     const Socks5Outbound& outbound) {
    KV_CO_TRY(co_await negotiate_method(*stream, outbound));
    KV_CO_TRY_ASSIGN(auto request, s5::client_connect_request(target));
    KV_CO_TRY(co_await write_message(*stream, request));
    // The reply is read field by field with no read-ahead, so tunnelled bytes that arrive right
    // behind it stay in the stream for the caller. The address must be consumed too, or it would
    // be taken for payload.
    KV_CO_TRY_ASSIGN(uint8_t code, co_await read_reply_code(*stream));
    if (code != 0) co_return Error(fmt::format("SOCKS5 proxy connect failed: error code {}", code));
    // The bound address means nothing to us; even an unreadable one does not fail the connect.
    (void)co_await read_socks_addr(*stream);
    co_return std::move(stream);
}

// Borrows `control` and leaves it open on success, because the association lasts no longer than
// this connection. The result is the address to send datagrams to.
awaitable<Result<SocketAddr>> socks5_client_udp_associate(AsyncStream& control, const Socks5Outbound& outbound) {
    KV_CO_TRY(co_await negotiate_method(control, outbound));
    KV_CO_TRY(co_await write_all(control, asio::buffer(s5::kUdpAssociateRequest)));
    KV_CO_TRY_ASSIGN(uint8_t code, co_await read_reply_code(control));
    if (code != 0) co_return Error(fmt::format("SOCKS5 UDP ASSOCIATE failed: error code {}", code));
    KV_CO_TRY_ASSIGN(TargetAddr relay, co_await read_socks_addr(control));
    if (!relay.is_socket()) co_return Error("SOCKS5 UDP relay returned domain, which is not supported yet");
    co_return *relay.as_socket();
}

// The target is not used: each datagram names its own destination in its header, so one
// association can serve many.
awaitable<Result<std::shared_ptr<UdpSession>>> Socks5Outbound::connect_udp(const TargetAddr&) {
    KV_CO_TRY_ASSIGN(SocketAddr server_addr, co_await resolve(server_));
    KV_CO_TRY_ASSIGN(ip::tcp::socket tcp, co_await dial_tcp(server_addr));
    TcpStream control(std::move(tcp));
    auto negotiated = co_await with_timeout(socks5_client_udp_associate(control, *this), connect_timeout());
    if (!negotiated) co_return Error(ErrorKind::timeout, "SOCKS5 connect timeout");
    // The outer result was the time limit; this unwraps the negotiation's own.
    KV_CO_TRY_ASSIGN(SocketAddr relay, std::move(*negotiated));
    // A server that names no relay host means itself.
    if (relay.ip.is_unspecified()) relay.ip = server_addr.ip;
    KV_CO_TRY_ASSIGN(ip::udp::socket udp, co_await bind_udp(relay));
    // Connecting a UDP socket sends nothing. It fixes the peer, which the session's sends and
    // receives rely on.
    auto [ec] = co_await udp.async_connect(relay.udp(), kTuple);
    if (ec) co_return io_error(ec);

    auto ctl = std::make_shared<Control>(std::move(control.socket()));
    CancelSignal cancel;
    // Spawned after the last step that can fail, so no error return leaves a watcher without a
    // session. Watcher and session each get a copy of `cancel` and must see the same signal.
    asio::co_spawn(co_await asio::this_coro::executor, watch_socks5_outbound_control(ctl, cancel),
                   LogTaskEnd{"korvane::proxy::outbound::socks5", "SOCKS5 control watch"});
    co_return std::shared_ptr<UdpSession>(
        std::make_shared<Socks5OutboundUdpSession>(std::move(udp), std::move(ctl), std::move(cancel)));
}

}  // namespace korvane::proxy
