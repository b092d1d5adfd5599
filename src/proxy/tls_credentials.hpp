#pragma once
// TLS pieces shared by the TLS-based protocols: certificates and keys read from PEM files, the
// self-signed credential a server without certificate files serves, and the verifier that
// accepts any server when checks are off. What is read here is DER, checked by the TLS layer
// only when a context is built from it (proxy/tls_stream.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "utils/error.hpp"

namespace korvane::proxy {

// DER certificates, the server's own first, in file order.
using CertificateChain = std::vector<std::vector<uint8_t>>;

// One DER private key: PKCS#1 (RSA), PKCS#8 or SEC1 (EC).
struct PrivateKeyDer {
    std::vector<uint8_t> der;
};

// Every "CERTIFICATE" section of the PEM file, other sections skipped; an open error is the
// operating system's, a malformed section the PEM reader's. No certificate gives an empty chain.
Result<CertificateChain> load_certificate_chain(const std::string& path);
// The first private key of the file; "No private key found" when there is none. An encrypted
// key is never decrypted (nothing ever asks for a pass phrase): it counts as no key.
Result<PrivateKeyDer> load_private_key(const std::string& path);
// The same two for the inbound's `tls.cert` and `tls.key`, with the key and the quoted path in
// front of any failure ("cannot read tls.cert \"/etc/k/cert.pem\": No such file ...").
Result<CertificateChain> load_tls_cert(const std::string& path);
Result<PrivateKeyDer> load_tls_key(const std::string& path);
// The certificates of a CA file: "Failed to open certificate file: {path}" or "Failed to parse
// PEM certificate", each with its cause.
Result<CertificateChain> load_ca_certificates(const std::string& path);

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
