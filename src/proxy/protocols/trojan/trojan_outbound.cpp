#include "proxy/protocols/trojan/trojan_outbound.hpp"

#include <array>

#include <fmt/format.h>

#include "proxy/forwarding_stream.hpp"
#include "proxy/protocols/trojan/trojan_codec.hpp"
#include "proxy/outbound/pool.hpp"
#include "proxy/timeout.hpp"
#include "proxy/protocols/trojan/trojan_udp_stream.hpp"
#include "utils/log.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;
using codec::TrojanCommand;

namespace {

constexpr std::string_view kLog = "korvane::proxy::outbound::trojan";

// The header goes out with the first bytes written, in one gather write, so that both leave in
// one segment (one record over TLS).
class TrojanHeaderStream final : public ForwardingStream {
public:
    TrojanHeaderStream(ProxyStream inner, std::vector<uint8_t> header)
        : ForwardingStream(std::move(inner)), header_(std::move(header)) {}

    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        while (sent_ < header_.size()) {
            std::array<asio::const_buffer, 2> both{asio::buffer(header_.data() + sent_, header_.size() - sent_), buf};
            KV_CO_TRY_ASSIGN(size_t n, co_await inner_->write_vectored(both));
            if (n == 0) co_return size_t{0};
            size_t pending = header_.size() - sent_;
            if (n < pending) {
                // Only part of the header went: the rest goes first on the next attempt, and the
                // caller's bytes count as not written yet.
                sent_ += n;
                continue;
            }
            header_ = {};
            sent_ = 0;
            if (buf.size() == 0 || n > pending) co_return n - pending;
            break;  // the header alone went: the caller's bytes follow at once
        }
        auto r = co_await inner_->write_some(buf);
        co_return r;
    }
    // Once the header is out, writes pass unchanged, and the hint with them.
    awaitable<Result<size_t>> write_some_more(asio::const_buffer buf) override {
        if (header_.empty()) return inner_->write_some_more(buf);
        return write_some(buf);
    }
    // Until the header is out, the relay must write through us.
    bool direct_path(DirectPath& path) override { return header_.empty() && inner_->direct_path(path); }
    HandlerEnd* handler_end(DirectPath& path) override {
        return header_.empty() ? inner_->handler_end(path) : nullptr;
    }
    bool lends_writes(DirectPath& path) override { return header_.empty() && inner_->lends_writes(path); }

private:
    std::vector<uint8_t> header_;  // empty once sent
    size_t sent_ = 0;              // of header_, when only part of it went
};

class TrojanOutboundUdpSession final : public UdpSession {
public:
    explicit TrojanOutboundUdpSession(ProxyStream stream) : stream_(std::move(stream)) {}

    // The destination travels in the record; the source is the client side and is not sent.
    awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr&, const TargetAddr& dst) override {
        auto r = co_await stream_.send(dst, payload);
        co_return r;
    }

    awaitable<Result<UdpPacket>> recv_from() override {
        KV_CO_TRY_ASSIGN(auto packet, co_await stream_.receive());
        co_return UdpPacket{std::move(packet.first), TargetAddr(), std::move(packet.second)};
    }

private:
    TrojanUdpStream stream_;
};

}  // namespace

ProxyStream make_trojan_header_stream(ProxyStream inner, std::vector<uint8_t> header) {
    return std::make_unique<TrojanHeaderStream>(std::move(inner), std::move(header));
}

TrojanOutbound::TrojanOutbound(OutboundSettings common, Settings settings, TlsClientConfigPtr tls_config,
                               std::optional<TlsServerName> server_name)
    : Outbound(std::move(common)), settings_(std::move(settings)), tls_config_(std::move(tls_config)),
      server_name_(std::move(server_name)) {}

Result<OutboundPtr> TrojanOutbound::create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry&) {
    Settings s;
    KV_TRY_ASSIGN(s.server, outbound_server("trojan", tag, cfg));
    if (!cfg.password) return Error(fmt::format("trojan outbound '{}' requires password", tag));
    s.password_hash = codec::trojan_password_hash(*cfg.password);
    KV_TRY_ASSIGN(s.tls, outbound_tls_options(cfg));

    // One context for every connection, built here so that a bad `ca` or server name shows at
    // start-up rather than at each connection.
    TlsClientConfigPtr tls_config;
    std::optional<TlsServerName> server_name;
    if (s.tls.enable) {
        if (s.tls.insecure)
            KLOG_WARN(kLog, "trojan outbound '{}' does not verify the server's certificate (insecure)", tag);
        KV_TRY_ASSIGN(tls_config, build_client_tls_config(s.tls.insecure, s.tls.ca));
        KV_TRY_ASSIGN(server_name, tls_server_name(s.tls.server_name, s.server));
    } else {
        KLOG_WARN(kLog, "trojan outbound '{}' runs without TLS: its password hash and traffic travel in clear", tag);
    }
    auto outbound = std::make_shared<TrojanOutbound>(outbound_settings(std::move(tag), cfg), std::move(s),
                                                     std::move(tls_config), std::move(server_name));
    if (cfg.pool_size && *cfg.pool_size > 0) return PoolOutbound::create(*cfg.pool_size, std::move(outbound));
    return OutboundPtr(std::move(outbound));
}

awaitable<Result<ProxyStream>> TrojanOutbound::open_stream() {
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve(settings_.server));
    KV_CO_TRY_ASSIGN(ip::tcp::socket socket, co_await dial_tcp(addr));
    ProxyStream tcp = TcpStream::make(std::move(socket));
    if (!settings_.tls.enable) co_return std::move(tcp);
    auto tls = co_await with_timeout(tls_connect(std::move(tcp), *tls_config_, *server_name_), connect_timeout());
    if (!tls)
        co_return Error(ErrorKind::timeout,
                        fmt::format("Trojan TLS handshake timeout after {}s",
                                    std::chrono::duration_cast<std::chrono::seconds>(connect_timeout()).count()));
    if (!*tls) co_return std::move(*tls).error().context("TLS handshake failed");
    co_return std::move(*tls).value();
}

awaitable<Result<ProxyStream>> TrojanOutbound::handshake(ProxyStream stream, const TargetAddr& target) {
    co_return make_trojan_header_stream(
        std::move(stream), codec::build_trojan_request(settings_.password_hash, TrojanCommand::Connect, target));
}

awaitable<Result<std::shared_ptr<UdpSession>>> TrojanOutbound::connect_udp(const TargetAddr& target) {
    KV_CO_TRY_ASSIGN(ProxyStream stream, co_await open_stream());
    ProxyStream headed = make_trojan_header_stream(
        std::move(stream), codec::build_trojan_request(settings_.password_hash, TrojanCommand::UdpAssociate, target));
    co_return std::shared_ptr<UdpSession>(std::make_shared<TrojanOutboundUdpSession>(std::move(headed)));
}

}  // namespace korvane::proxy
