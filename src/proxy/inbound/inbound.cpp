/*
 * Takes inbounds from configuration to running tasks. Each entry's type picks a factory from the
 * list of kinds, and the inbound it builds is moved into a tracked runner that awaits it until it
 * ends. An inbound that fails outside a shutdown takes the whole process down, while a
 * configuration error is returned to the caller. The listen address helpers give factories one way
 * to read an address and word its errors.
 */
#include "proxy/inbound/inbound.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "config/quote.hpp"
#include "proxy/address_hint.hpp"
#include "proxy/inbound/system_proxy_guard.hpp"
#include "proxy/observe/observer.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound";

}  // namespace

std::string shown_listen_address(std::string_view address, std::string_view joined) {
    std::string text = config::quote_text(joined);
    if (auto hint = ipv6_bracket_hint(address)) text += fmt::format(" ({})", *hint);
    return text;
}

Result<SocketAddr> listen_socket_addr(const config::InboundConfig& cfg, const ListenAddrWords& words) {
    if (!cfg.address) return Error(std::string(words.no_address));
    if (!cfg.port) return Error(std::string(words.no_port));
    const std::string joined = join_host_port(*cfg.address, *cfg.port);
    auto addr = SocketAddr::parse(joined);
    if (!addr)
        return Error(std::string(words.invalid),
                     {std::string(kInvalidSocketAddress), shown_listen_address(*cfg.address, joined)});
    return *addr;
}

Result<InboundPtr> build_inbound(std::string tag, const config::InboundConfig& cfg,
                                 std::span<const InboundKind> kinds) {
    // Matching ignores case, so "HTTP" finds a kind named "http"; an unknown type is reported in
    // its lowered form.
    std::string type = ascii_lower(cfg.type);
    auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const InboundKind& k) { return k.name == type; });
    if (kind == kinds.end()) return Error(fmt::format("Unknown inbound type: {}", type));
    return kind->make(std::move(tag), cfg);
}

Result<void> init_inbounds(const config::Config& config) { return init_inbounds(config, inbound_kinds()); }

Result<void> init_inbounds(const config::Config& config, std::span<const InboundKind> kinds) {
    for (const auto& [tag, cfg] : config.inbounds) {
        // The kinds' own messages do not say which entry they are about.
        KV_TRY_ASSIGN(InboundPtr inbound, build_inbound(tag, cfg, kinds).context(fmt::format("inbound '{}'", tag)));
        // Comes after the build, so an entry that fails is not registered, and before the spawn,
        // which moves `inbound` away.
        if (auto observer = get_observer()) observer->register_inbound(tag, inbound->protocol());
        spawn_tracked(run_inbound(tag, std::move(inbound)));
    }
    return {};
}

boost::asio::awaitable<void> run_inbound(std::string tag, InboundPtr inbound) {
    auto r = co_await inbound->run();
    // A run that ends without an error stops this inbound quietly and leaves the process up.
    if (r) co_return;
    // Shutdown aborts the listener: that is its end, not a failure of the inbound.
    if (co_await being_cancelled()) co_return;
    // The process ends without unwinding: the system proxy must not keep pointing at us.
    release_system_proxy_guards();
    KLOG_FATAL(kLog, "Inbound '{}' error: {}", tag, log::report(r.error()));
}

}  // namespace korvane::proxy
