/*
 * Builds a VMess outbound from its configuration and opens TCP or UDP flows through its server.
 * The ids are derived once at construction, and every request shares them. Both kinds of flow go
 * through the same request step, which differs only in the UDP flag. A TCP flow hands back the
 * stream itself, while a UDP flow opens its own connection and wraps the stream in a datagram
 * session.
 */
#include "proxy/protocols/vmess/vmess_outbound.hpp"

#include <fmt/format.h>

#include "proxy/protocols/vmess/udp_session.hpp"
#include "proxy/protocols/vmess/stream.hpp"
#include "proxy/protocols/vmess/user_codec.hpp"
#include "proxy/timeout.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::proxy::outbound::vmess";
// Weak settings stay usable for the servers that need them, but the user hears of them once.
void warn_weak_settings(const std::string& tag, const VmessOutbound::Settings& s) {
    // Lowered just as parse_security does, so "None" warns too.
    if (ascii_lower(s.security) == "none")
        KLOG_WARN(kLog,
                  "vmess outbound '{}': security \"none\" sends the payload unencrypted and unauthenticated; "
                  "use aes-128-gcm or chacha20-poly1305 unless the server allows nothing else",
                  tag);
    if (s.alter_id > 0)
        KLOG_WARN(kLog,
                  "vmess outbound '{}': alter id {} selects the legacy request header (MD5 authentication, "
                  "AES-128-CFB), which is weaker than the AEAD header; set username to 0 when the server allows it",
                  tag, s.alter_id);
}

}  // namespace

// Reads s_ because s is already moved from, so s_ has to be declared before ids_ in the class. A
// constructor cannot return an error, so ids_ keeps the Result and request checks it.
VmessOutbound::VmessOutbound(OutboundSettings common, Settings s)
    : Outbound(std::move(common)), s_(std::move(s)), ids_(vmess::derive_vmess_ids(s_.uuid, s_.alter_id)) {}

Result<OutboundPtr> VmessOutbound::create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry&) {
    KV_TRY_ASSIGN(TargetAddr server, outbound_server("vmess", tag, cfg));
    if (!cfg.uuid)
        return Error(fmt::format("vmess outbound '{}' requires password (uuid)", tag),
                     {"the user id goes in the key uuid; a vmess outbound reads no password"});
    // A user id that is no UUID would fail every request: it stops the start instead.
    if (auto id = vmess::parse_uuid(*cfg.uuid); !id)
        return std::move(id).error().context(fmt::format("outbounds.servers.{}.uuid", tag));
    Settings s;
    s.uuid = *cfg.uuid;
    // Without a value, "auto" selects AES-128-GCM. The name is not parsed here: an unknown one
    // surfaces in request as "invalid security".
    s.security = cfg.udp_mod.value_or("auto");
    s.server = std::move(server);
    s.alter_id = vmess::parse_alter_id(cfg.username);
    // Has to run before the next line, which moves both tag and s away.
    warn_weak_settings(tag, s);
    return OutboundPtr(std::make_shared<VmessOutbound>(outbound_settings(std::move(tag), cfg), std::move(s)));
}

awaitable<Result<ProxyStream>> VmessOutbound::open_stream() {
    KV_CO_TRY_ASSIGN(SocketAddr addr, co_await resolve(s_.server));
    KV_CO_TRY_ASSIGN(asio::ip::tcp::socket socket, co_await dial_tcp(addr));
    co_return TcpStream::make(std::move(socket));
}

// Failures are told apart by their heading: "vmess builder" for bad settings, found before
// anything is sent, and "vmess connect" for an error while the request is written.
awaitable<Result<std::unique_ptr<vmess::VmessStream>>> VmessOutbound::request(ProxyStream stream, const TargetAddr& target, bool is_udp) {
    if (!ids_) co_return vmess::headed("vmess builder", ids_.error());
    auto user = vmess::VmessUser::create(*ids_, s_.security, target, is_udp);
    if (!user) co_return vmess::headed("vmess builder", user.error());
    // The limit covers writing and flushing the request, not resolving or dialling. The server's
    // answer is checked by the first read, so success here does not mean the server accepted the
    // user. The stream was moved in, so after a timeout there is none to give back.
    auto connected = co_await with_timeout(vmess::VmessStream::connect(std::move(stream), *user), connect_timeout());
    // The outer value is empty on a timeout; the inner Result holds connect's own outcome. The
    // message cuts to whole seconds: 1500 ms would read "1s".
    if (!connected)
        co_return Error(ErrorKind::timeout,
                        fmt::format("vmess connect timeout after {}s",
                                    std::chrono::duration_cast<std::chrono::seconds>(connect_timeout()).count()));
    if (!*connected) co_return vmess::headed("vmess connect", connected->error());
    co_return std::move(*connected).value();
}

awaitable<Result<ProxyStream>> VmessOutbound::handshake(ProxyStream stream, const TargetAddr& target) {
    auto r = co_await request(std::move(stream), target, false);
    if (!r) co_return std::move(r).error();
    co_return ProxyStream(std::move(r).value());
}

// The target is used twice: the request names it to the server, and the session reports it as the
// source of each packet received.
awaitable<Result<std::shared_ptr<UdpSession>>> VmessOutbound::connect_udp(const TargetAddr& target) {
    KV_CO_TRY_ASSIGN(ProxyStream server, co_await open_stream());
    KV_CO_TRY_ASSIGN(std::unique_ptr<vmess::VmessStream> body, co_await request(std::move(server), target, true));
    co_return std::shared_ptr<UdpSession>(std::make_shared<vmess::VmessUdpSession>(std::move(body), target));
}

}  // namespace korvane::proxy
