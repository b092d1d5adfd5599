/*
 * Gives an outbound its default behaviour: a connection is a transport stream followed by a
 * handshake that names the target, both steps supplied by the derived kind. Names go through one
 * process-wide resolver function, which gets the outbound's DNS tag along with the target. TCP and
 * UDP sockets share one choice of interface. The optional questions, such as path statistics, come
 * back empty here.
 */
#include "proxy/outbound/outbound.hpp"

#include <fmt/format.h>

#include <atomic>

#include "net/default_interface.hpp"
#include "net/socket_helpers.hpp"
#include "proxy/timeout.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;

namespace {
// Null until a resolver is installed; atomic, so a concurrent lookup sees either null or the whole
// pointer.
std::atomic<DomainResolver> g_resolver{nullptr};
}  // namespace

void install_domain_resolver(DomainResolver resolver) { g_resolver.store(resolver); }

awaitable<Result<SocketAddr>> resolve_target(const TargetAddr& target, const std::optional<std::string>& dns_tag) {
    // A target that is already an address needs no resolver, so it succeeds even before one is
    // installed.
    if (const auto* s = target.as_socket()) co_return *s;
    if (auto r = g_resolver.load()) co_return co_await r(target, dns_tag);
    co_return Error(fmt::format("can not find dns: {}", dns_tag.value_or("default_server")));
}

awaitable<Result<ProxyStream>> Outbound::connect(const TargetAddr& target) {
    auto stream = co_await open_stream();
    // A failed open ends here with its own error, and handshake is not called.
    if (!stream) co_return std::move(stream).error();
    co_return co_await handshake(std::move(stream).value(), target);
}

awaitable<Result<ProxyStream>> Outbound::connect_origin(const TargetAddr&) { co_return Error("not implemented"); }

std::string Outbound::unanswered_text(std::string_view secret) const {
    return fmt::format("outbound '{}': the server closed the connection before answering: check {} and the server's "
                       "settings",
                       tag(), secret);
}

awaitable<Result<std::optional<bool>>> Outbound::query_flag(std::string_view, std::string_view) {
    co_return std::optional<bool>{};
}

awaitable<Result<SocketAddr>> Outbound::resolve(const TargetAddr& target) const {
    co_return co_await resolve_target(target, dns());
}

net::NetInterfacePtr Outbound::choose_interface(const ip::address& dst) const {
    // A configured name that matches nothing falls back like no name at all.
    if (const auto& name = bind_interface())
        if (auto found = net::find_interface(*name)) return std::move(found).value();
    // Tested after the configured name, so an existing bind_interface is used for loopback
    // destinations too.
    if (net::is_loopback_destination(dst)) return nullptr;
    return net::default_interface();
}

awaitable<Result<ip::tcp::socket>> Outbound::dial_tcp(const SocketAddr& dst) const {
    auto iface = choose_interface(dst.ip);
    auto r = co_await with_timeout(net::connect_tcp_socket(dst.tcp(), std::move(iface)), connect_timeout());
    // An empty r means the time limit ran out; a connect that failed within it is held inside r
    // and keeps its own error.
    if (!r) co_return Error(ErrorKind::timeout, std::string(kConnectTimeout));
    co_return std::move(*r);
}

awaitable<Result<ip::udp::socket>> Outbound::bind_udp(const SocketAddr& peer) const {
    co_return co_await net::bind_udp_socket(std::nullopt, peer.udp(), choose_interface(peer.ip));
}

awaitable<std::optional<PathStats>> Outbound::uplink_path_stats() { co_return std::nullopt; }
awaitable<std::optional<PathStats>> Outbound::downlink_path_stats() { co_return std::nullopt; }

}  // namespace korvane::proxy
