#include "proxy/protocols/shadowsocks/shadowsocks_outbound.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy/protocols/shadowsocks/packet_window.hpp"
#include "proxy/protocols/shadowsocks/udp_codec.hpp"
#include "utils/async_mutex.hpp"
#include "utils/clock.hpp"
#include "utils/log.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::proxy::outbound::shadowsocks";
constexpr std::string_view kDatagramLog = "korvane::proxy::outbound::shadowsocks::datagram";
constexpr std::string_view kDefaultCipher = "chacha20-ietf-poly1305";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What one write enciphers at most, and what one read takes from the transport at most: a few
// chunks, so that a busy connection costs few system calls, while an idle one holds no buffer.
constexpr size_t kWriteBudget = 64 * 1024;
constexpr size_t kReadRoom = 64 * 1024;
constexpr size_t kDatagramRoom = 65535;

class ShadowsocksStream final : public HintedStream {
public:
    ShadowsocksStream(ProxyStream transport, const ss::ServerConfig& cfg, const TargetAddr& target,
                      ss::UnixClock clock, std::chrono::steady_clock::duration lone_header_delay)
        : transport_(std::move(transport)), encoder_(cfg, target, clock), decoder_(cfg, encoder_.salt(), clock),
          lone_header_delay_(lone_header_delay) {}

    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        if (buf.size() == 0) co_return size_t{0};
        if (!encoder_.header_sent()) KV_CO_TRY(co_await send_header_unless_written());
        while (plain_pos_ == plain_.size()) {
            if (failed_) co_return *failed_;
            KV_CO_TRY_ASSIGN(bool more, co_await fill());
            if (!more) co_return size_t{0};
        }
        size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
        std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        if (plain_pos_ == plain_.size()) {
            plain_.clear();
            plain_pos_ = 0;
        }
        co_return n;
    }

    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        auto turn = co_await write_turn_.lock();
        if (!turn) co_return io_error(asio::error::operation_aborted);
        const std::span<const uint8_t> plain(static_cast<const uint8_t*>(buf.data()), buf.size());
        co_return co_await write_in_turn(plain);
    }

    awaitable<Result<void>> flush() override {
        auto turn = co_await write_turn_.lock();
        if (!turn) co_return io_error(asio::error::operation_aborted);
        co_return co_await transport_->flush();
    }

    awaitable<Result<void>> shutdown() override {
        auto turn = co_await write_turn_.lock();
        if (!turn) co_return io_error(asio::error::operation_aborted);
        // A client that ends before it sent a byte may still await an answer: the server learns
        // the target first.
        const std::span<const uint8_t> nothing;
        if (!encoder_.header_sent()) KV_CO_TRY(co_await write_in_turn(nothing));
        co_return co_await transport_->shutdown();
    }

    void close_with_reset() override { transport_->close_with_reset(); }
    size_t buffered() const override { return plain_.size() - plain_pos_; }

private:
    // With the write turn held: the read side may send the header while the client's first
    // write comes in, and the two must not mix on the transport.
    awaitable<Result<size_t>> write_in_turn(std::span<const uint8_t> plain) {
        std::vector<uint8_t> wire;
        size_t taken = encoder_.encode(plain, wire, kWriteBudget);
        if (header_wait_) header_wait_->cancel();  // the header is on its way: reading may begin
        KV_CO_TRY(co_await write_all(*transport_, asio::buffer(wire)));
        co_return taken;
    }

    // Nothing comes back before the server has the header: a first write within the delay takes
    // it along, else it goes out alone.
    awaitable<Result<void>> send_header_unless_written() {
        {
            asio::steady_timer timer(co_await asio::this_coro::executor, lone_header_delay_);
            header_wait_ = &timer;
            // Also when this frame is destroyed without being resumed: no write may touch the timer then.
            struct Forget {
                asio::steady_timer*& wait;
                ~Forget() { wait = nullptr; }
            } forget{header_wait_};
            auto [ec] = co_await timer.async_wait(kTuple);
            if (encoder_.header_sent()) co_return Result<void>{};
            if (ec) co_return io_error(ec);  // this read was cancelled
        }
        auto turn = co_await write_turn_.lock();
        if (!turn) co_return io_error(asio::error::operation_aborted);
        const std::span<const uint8_t> nothing;
        if (!encoder_.header_sent()) KV_CO_TRY(co_await write_in_turn(nothing));
        co_return Result<void>{};
    }

    // Reads from the transport until at least one byte of payload is deciphered; false at the
    // end of the stream between two units.
    awaitable<Result<bool>> fill() {
        for (;;) {
            if (wire_len_ == 0) {
                // Nothing half read: wait without a buffer while the connection is idle.
                wire_ = {};
                plain_ = {};
                DirectPath path;
                if (transport_->direct_path(path)) {
                    auto [ec] = co_await path.socket->async_wait(ip::tcp::socket::wait_read, kTuple);
                    if (ec) co_return io_error(ec);
                }
            }
            size_t unit = decoder_.next_unit();
            size_t room = std::max(kReadRoom, wire_len_ + unit);
            if (wire_.size() < room) wire_.resize(room);
            auto got = co_await transport_->read_some(asio::buffer(wire_.data() + wire_len_, wire_.size() - wire_len_));
            if (!got) co_return std::move(got).error();
            if (*got == 0) {
                if (wire_len_ == 0) co_return false;
                co_return Error(ErrorKind::end_of_stream, std::string(kUnexpectedEof));
            }
            wire_len_ += *got;
            auto used = decoder_.decode({wire_.data(), wire_len_}, plain_);
            if (!used) {
                failed_ = used.error();
                co_return std::move(used).error();
            }
            std::memmove(wire_.data(), wire_.data() + *used, wire_len_ - *used);
            wire_len_ -= *used;
            if (!plain_.empty()) co_return true;
        }
    }

    ProxyStream transport_;
    ss::RequestEncoder encoder_;
    ss::ResponseDecoder decoder_;
    std::vector<uint8_t> wire_;  // read from the transport, not yet deciphered
    size_t wire_len_ = 0;
    std::vector<uint8_t> plain_;  // deciphered, not yet handed out
    size_t plain_pos_ = 0;
    std::optional<Error> failed_;  // a stream whose cipher state broke can not go on
    std::chrono::steady_clock::duration lone_header_delay_;
    asio::steady_timer* header_wait_ = nullptr;  // in the frame of the read that waits for a first write
    AsyncMutex write_turn_;
};

class ShadowsocksUdpSession final : public UdpSession {
public:
    ShadowsocksUdpSession(ss::ServerConfig cfg, ip::udp::socket socket, SocketAddr server)
        : cfg_(std::move(cfg)), socket_(std::move(socket)), server_(server), recv_buf_(kDatagramRoom) {
        control_.client_session_id = ss::random_u64();
    }

    awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr&, const TargetAddr& dst) override {
        auto held = co_await send_lock_.lock();
        if (!held) throw_wait_cancelled();
        if (pending_ && !pending_->sent) {
            auto r = co_await send_pending();
            if (!r) co_return r.error().context("ss udp send");
        }
        pending_ = Pending{dst, std::move(payload), false};
        size_t len = pending_->payload->size();
        auto r = co_await send_pending();
        if (!r) co_return r.error().context("ss udp send");
        co_return len;
    }

    awaitable<Result<UdpPacket>> recv_from() override {
        auto held = co_await recv_lock_.lock();
        if (!held) throw_wait_cancelled();
        for (;;) {
            auto [ec, n] = co_await socket_.async_receive(asio::buffer(recv_buf_), kTuple);
            if (ec) {
                KLOG_DEBUG(kDatagramLog, "recv udp packet from remote ss server: Err({})", io_error(ec).one_line());
                co_return Error("ss udp stream closed");
            }
            auto reply = ss::decode_udp_reply(cfg_, {recv_buf_.data(), n}, control_.client_session_id,
                                              now_unix_secs());
            if (!reply) {
                // One forged or damaged datagram must not end the flow: it is dropped.
                KLOG_DEBUG(kDatagramLog, "recv udp packet from remote ss server: Err({})", reply.error().one_line());
                continue;
            }
            if (cfg_.method->kind == ss::MethodKind::Aead2022 &&
                !windows_.accept(reply->server_session_id, reply->packet_id)) {
                // A replayed datagram is the server's answer once more: the target never sent it twice.
                KLOG_DEBUG(kDatagramLog,
                           "recv udp packet from remote ss server: Err(shadowsocks 2022: packet {} of server session "
                           "{:016x} seen already or too old)",
                           reply->packet_id, reply->server_session_id);
                continue;
            }
            KLOG_DEBUG(kDatagramLog, "recv udp packet from remote ss server: Ok(({}, {}))", reply->payload_len,
                       reply->source);
            const SocketAddr* ip_source = reply->source.as_socket();
            TargetAddr source = ip_source ? TargetAddr(*ip_source) : TargetAddr();
            co_return UdpPacket{std::move(source), TargetAddr(),
                                make_payload({recv_buf_.data() + reply->payload_offset, reply->payload_len})};
        }
    }

private:
    struct Pending {
        TargetAddr dst;
        Payload payload;
        bool sent = false;
    };

    // Called with the send lock held; the packet stays pending when it fails.
    awaitable<Result<void>> send_pending() {
        std::vector<uint8_t> datagram;
        ss::encode_udp_request(cfg_, shadowsocks_wire_target(pending_->dst), control_, *pending_->payload,
                               now_unix_secs(), datagram);
        // Every datagram handed over takes a new id, so no two of a session share one.
        ++control_.packet_id;
        auto [ec, n] = co_await socket_.async_send(asio::buffer(datagram), kTuple);
        if (ec) co_return io_error(ec);
        KLOG_DEBUG(kDatagramLog, "send udp packet to remote ss server, len: {}, remote_addr: {}, dst_addr: {}",
                   pending_->payload->size(), server_, pending_->dst);
        pending_->sent = true;
        pending_->payload.reset();
        if (n != datagram.size()) co_return Error(fmt::format("failed to write entire datagram, written: {}", n));
        co_return Result<void>{};
    }

    ss::ServerConfig cfg_;
    ip::udp::socket socket_;
    SocketAddr server_;
    ss::UdpControl control_;
    std::optional<Pending> pending_;
    // On the session's executor only; a cancelled wait for either throws.
    AsyncMutex send_lock_;
    AsyncMutex recv_lock_;
    std::vector<uint8_t> recv_buf_;
    ss::ServerSessionWindows windows_;  // with the receive buffer, under the receive lock
};

}  // namespace

TargetAddr shadowsocks_wire_target(const TargetAddr& target) {
    // Host texts are at most 255 bytes: a domain target is one already, an IP text is short.
    return std::move(TargetAddr::domain(target.host(), target.port())).value();
}

ProxyStream make_shadowsocks_stream(ProxyStream transport, const ss::ServerConfig& cfg, const TargetAddr& target,
                                    ss::UnixClock clock, std::chrono::steady_clock::duration lone_header_delay) {
    return std::make_unique<ShadowsocksStream>(std::move(transport), cfg, target, clock, lone_header_delay);
}

ShadowsocksOutbound::ShadowsocksOutbound(OutboundSettings settings, std::string password, std::string cipher,
                                         TargetAddr server)
    : Outbound(std::move(settings)), password_(std::move(password)), cipher_(std::move(cipher)),
      server_(std::move(server)) {}

Result<OutboundPtr> ShadowsocksOutbound::create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry&) {
    KV_TRY_ASSIGN(TargetAddr server, outbound_server("shadowsocks", tag, cfg));
    if (!cfg.password) return Error(fmt::format("shadowsocks outbound '{}' requires password", tag));
    std::string cipher = cfg.udp_mod.value_or(std::string(kDefaultCipher));
    if (const ss::Method* m = ss::find_method(cipher); m && m->kind == ss::MethodKind::Stream) {
        KLOG_WARN(kLog, "shadowsocks outbound '{}' uses rc4-md5, a weak cipher kept only for old servers", tag);
        if (const auto& why = ss::rc4_unavailable())
            KLOG_ERROR(kLog, "shadowsocks outbound '{}' can not connect: {}", tag, why->one_line());
    }
    return OutboundPtr(std::make_shared<ShadowsocksOutbound>(outbound_settings(std::move(tag), cfg), *cfg.password,
                                                             std::move(cipher), std::move(server)));
}

Result<ss::ServerConfig> ShadowsocksOutbound::server_config() const {
    auto cfg = ss::make_server_config(server_.host(), server_.port(), password_, cipher_);
    if (!cfg) return std::move(cfg).error().context("ss config");
    return cfg;
}

awaitable<Result<ProxyStream>> ShadowsocksOutbound::open_stream() {
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve(server_));
    KV_CO_TRY_ASSIGN(ip::tcp::socket socket, co_await dial_tcp(addr));
    co_return TcpStream::make(std::move(socket));
}

awaitable<Result<ProxyStream>> ShadowsocksOutbound::handshake(ProxyStream stream, const TargetAddr& target) {
    auto cfg = server_config();
    if (!cfg) co_return std::move(cfg).error();  // the transport closes with `stream`
    co_return make_shadowsocks_stream(std::move(stream), *cfg, shadowsocks_wire_target(target), &now_unix_secs);
}

awaitable<Result<std::shared_ptr<UdpSession>>> ShadowsocksOutbound::connect_udp(const TargetAddr&) {
    KV_CO_TRY_ASSIGN(ss::ServerConfig cfg, server_config());
    KV_CO_TRY_ASSIGN(SocketAddr server_addr, co_await resolve(server_));
    auto socket = co_await bind_udp(server_addr);
    if (!socket) co_return std::move(socket).error().context("ss udp socket");
    // Connected: only the server's datagrams come in.
    auto [ec] = co_await socket->async_connect(server_addr.udp(), kTuple);
    if (ec) co_return io_error(ec).context("ss udp socket");
    co_return std::shared_ptr<UdpSession>(
        std::make_shared<ShadowsocksUdpSession>(std::move(cfg), std::move(socket).value(), server_addr));
}

}  // namespace korvane::proxy
