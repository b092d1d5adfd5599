#pragma once
// TLS pieces shared by the TLS-based protocols: the self-signed credential a server without
// certificate files serves, and the verifier that accepts any server when checks are off.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "utils/error.hpp"

namespace korvane::proxy {

struct SelfSignedCredential {
    std::vector<uint8_t> cert_der;
    std::vector<uint8_t> key_der;  // PKCS#8
};

// A certificate for `names` (DNS subject alternative names) with a fresh ECDSA P-256 key,
// signed with SHA-256, valid from 1975-01-01 to 4096-01-01. A new key at every call.
Result<SelfSignedCredential> generate_self_signed_certificate(const std::vector<std::string>& names);

inline constexpr std::string_view kSkipServerVerification = "SkipServerVerification";

// Makes a client context accept every server certificate, offering the signature schemes
// RSA-PSS/SHA-256, RSA PKCS#1/SHA-256, ECDSA P-256/SHA-256 and Ed25519, in this order.
Result<void> apply_skip_server_verification(SSL_CTX* ctx);

// The pending OpenSSL error as text, for messages.
std::string openssl_error_text();

}  // namespace korvane::proxy
