#include "proxy/tls_options.hpp"

namespace korvane::proxy {

namespace {

template <class Options>
Result<Options> checked(Options o) {
    if (o.enable_jls && (o.jls_username.empty() || o.jls_password.empty()))
        return Error("JLS requires both jls_username and jls_password");
    return o;
}

}  // namespace

Result<InboundTlsOptions> inbound_tls_options(const config::InboundConfig& cfg) {
    if (!cfg.tls) return InboundTlsOptions{};
    const auto& t = *cfg.tls;
    return checked(InboundTlsOptions{
        .enable = t.enable,
        .server_name = t.server_name,
        .cert = t.cert,
        .key = t.key,
        .alpn = t.alpn,
        .enable_jls = t.enable_jls,
        .jls_username = t.jls_username.value_or(""),
        .jls_password = t.jls_password.value_or(""),
    });
}

Result<OutboundTlsOptions> outbound_tls_options(const config::OutboundConfig& cfg) {
    if (!cfg.tls) return OutboundTlsOptions{};
    const auto& t = *cfg.tls;
    return checked(OutboundTlsOptions{
        .enable = t.enable,
        .insecure = t.insecure.value_or(false),
        .server_name = t.server_name,
        .ca = t.ca,
        .alpn = t.alpn,
        .enable_jls = t.enable_jls,
        .jls_username = t.jls_username.value_or(""),
        .jls_password = t.jls_password.value_or(""),
    });
}

}  // namespace korvane::proxy
