#include "proxy/tls_options.hpp"

#include <fmt/format.h>

namespace korvane::proxy {

namespace {

// The fields both sides share, then the JLS check.
template <class Options, class Section>
Result<Options> built(Options o, const Section& t) {
    o.enable = t.enable;
    o.server_name = t.server_name;
    o.alpn = t.alpn;
    o.enable_jls = t.enable_jls;
    o.jls_username = t.jls_username.value_or("");
    o.jls_password = t.jls_password.value_or("");
    if (o.enable_jls && (o.jls_username.empty() || o.jls_password.empty()))
        return Error("JLS requires both jls_username and jls_password");
    return o;
}

}  // namespace

Result<InboundTlsOptions> inbound_tls_options(const config::InboundConfig& cfg) {
    if (!cfg.tls) return InboundTlsOptions{};
    // A certificate without its key (or the reverse) is a mistake, not a wish for the generated one.
    if (cfg.tls->cert.has_value() != cfg.tls->key.has_value()) {
        auto [given, missing] = cfg.tls->cert ? std::pair{"cert", "key"} : std::pair{"key", "cert"};
        return Error(fmt::format("tls has {} but no {}: give both, or neither for a self-signed certificate", given,
                                 missing));
    }
    InboundTlsOptions o;
    o.cert = cfg.tls->cert;
    o.key = cfg.tls->key;
    return built(std::move(o), *cfg.tls);
}

Result<OutboundTlsOptions> outbound_tls_options(const config::OutboundConfig& cfg) {
    if (!cfg.tls) return OutboundTlsOptions{};
    OutboundTlsOptions o;
    o.insecure = cfg.tls->insecure.value_or(false);
    o.ca = cfg.tls->ca;
    return built(std::move(o), *cfg.tls);
}

}  // namespace korvane::proxy
