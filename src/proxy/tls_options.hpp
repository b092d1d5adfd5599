#pragma once
// The normalised TLS settings of an inbound or outbound entry. An entry without a `tls` section
// gets TLS on; a section that does not set `enable` gets it off.

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

struct InboundTlsOptions {
    bool enable = true;
    std::optional<std::string> server_name;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::optional<std::vector<std::string>> alpn;
    bool enable_jls = false;
    std::string jls_username;
    std::string jls_password;
    bool operator==(const InboundTlsOptions&) const = default;
};

struct OutboundTlsOptions {
    bool enable = true;
    bool insecure = false;
    std::optional<std::string> server_name;
    std::optional<std::string> ca;
    std::optional<std::vector<std::string>> alpn;
    bool enable_jls = false;
    std::string jls_username;
    std::string jls_password;
    bool operator==(const OutboundTlsOptions&) const = default;
};

// Both fail with "JLS requires both jls_username and jls_password" when JLS is on without
// both credentials; the inbound's with "tls has cert but no key: …" (or the reverse) for half a
// certificate.
Result<InboundTlsOptions> inbound_tls_options(const config::InboundConfig& cfg);
Result<OutboundTlsOptions> outbound_tls_options(const config::OutboundConfig& cfg);

}  // namespace korvane::proxy
