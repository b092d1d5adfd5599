/*
 * Loads certificates and private keys from PEM files as DER, makes self-signed credentials, and
 * turns off server verification on a client context. The loaders share one path: read_file fetches
 * the text, parse_pem splits it into labelled sections, and the caller picks sections by label.
 * Failures inside OpenSSL are told through its per-thread error queue, which openssl_error_text
 * reads and empties, so the text has to be taken before another OpenSSL call disturbs the queue.
 */
#include "proxy/tls_credentials.hpp"

#include <variant>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/quote.hpp"
#include "platform/read_whole_file.hpp"
#include "utils/openssl_ptr.hpp"

namespace korvane::proxy {

namespace {

// Frees the names in the stack along with it, so an early return while the list is being filled
// also releases those already pushed.
void free_names(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }

// Encodes an OpenSSL object with its i2d function, called twice: with null to learn the length,
// then to write. A failed length call gives an empty vector, which the caller has to check for.
template <class T, class Fn>
std::vector<uint8_t> der_of(T* obj, Fn i2d) {
    int len = i2d(obj, nullptr);
    if (len <= 0) return {};
    std::vector<uint8_t> out(static_cast<size_t>(len));
    // i2d moves the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* p = out.data();
    i2d(obj, &p);
    return out;
}

// Names the step that failed in front of OpenSSL's own reason, and leaves the error queue empty.
Error failed(std::string_view what) { return Error(fmt::format("{}: {}", what, openssl_error_text())); }

struct PemSection {
    std::string label;
    bool encrypted = false;  // a legacy "Proc-Type: 4,ENCRYPTED" header
    std::vector<uint8_t> der;
};

// The whole file as text, or the operating system's error with no path in it; callers add that.
Result<std::string> read_file(const std::string& path) {
    auto content = platform::read_whole_file(path);
    if (auto* f = std::get_if<platform::FileFailure>(&content)) return Error::from_os(f->os_error);
    return std::move(std::get<std::string>(content));
}

// Every PEM section of the text, in order. The generic reader never decrypts anything, so no
// pass phrase is ever asked for on the terminal.
Result<std::vector<PemSection>> parse_pem(const std::string& text) {
    // The BIO reads from `text` in place without copying, so `text` must outlive it.
    OpensslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return Error(openssl_error_text());
    std::vector<PemSection> out;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // The end of the text is recognised by the newest queued error, so one left by earlier
        // work must not be there to be mistaken for it.
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long code = ERR_peek_last_error();
            // The reader reports the end of input as an error, "no start line". Text with no PEM
            // section at all ends here as well, giving an empty list and no failure.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return out;  // no further section
            }
            return Error(openssl_error_text());
        }
        // Label and bytes are copied, because the three buffers belong to OpenSSL's allocator and
        // are released just below.
        PemSection section{name, header && std::string_view(header).find("ENCRYPTED") != std::string_view::npos,
                           std::vector<uint8_t>(data, data + len)};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        out.push_back(std::move(section));
    }
}

// Labels are compared whole, so a "TRUSTED CERTIFICATE" section is skipped.
CertificateChain certificates_of(std::vector<PemSection> sections) {
    CertificateChain chain;
    for (auto& s : sections)
        if (s.label == "CERTIFICATE") chain.push_back(std::move(s.der));
    return chain;
}

}  // namespace

// Takes the oldest queued error, usually the nearest to the cause, and drops the rest so that they
// cannot show up in a later message.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

Result<CertificateChain> load_certificate_chain(const std::string& path) {
    KV_TRY_ASSIGN(std::string text, read_file(path));
    KV_TRY_ASSIGN(auto sections, parse_pem(text));
    return certificates_of(std::move(sections));
}

Result<PrivateKeyDer> load_private_key(const std::string& path) {
    KV_TRY_ASSIGN(std::string text, read_file(path));
    KV_TRY_ASSIGN(auto sections, parse_pem(text));
    bool encrypted = false;
    // An encrypted key does not end the search; a plain one further on is still taken. A file with
    // "EC PARAMETERS" and then "EC PRIVATE KEY" yields the second section, while one holding just
    // "ENCRYPTED PRIVATE KEY" sets the flag and gets the hint.
    for (auto& s : sections) {
        bool key_form = s.label == "RSA PRIVATE KEY" || s.label == "PRIVATE KEY" || s.label == "EC PRIVATE KEY";
        if (key_form && !s.encrypted) return PrivateKeyDer{std::move(s.der)};
        encrypted = encrypted || key_form || s.label == "ENCRYPTED PRIVATE KEY";
    }
    if (encrypted) return Error("No private key found", {"the key in the file is encrypted; give it unencrypted"});
    return Error("No private key found");
}

Result<CertificateChain> load_tls_cert(const std::string& path) {
    return load_certificate_chain(path).context(fmt::format("cannot read tls.cert {}", config::quote_text(path)));
}

Result<PrivateKeyDer> load_tls_key(const std::string& path) {
    return load_private_key(path).context(fmt::format("cannot read tls.key {}", config::quote_text(path)));
}

// Calls the two steps itself instead of load_certificate_chain, so that opening and parsing each
// get their own message.
Result<CertificateChain> load_ca_certificates(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::move(text).error().context(fmt::format("Failed to open certificate file: {}", path));
    auto sections = parse_pem(*text);
    if (!sections) return std::move(sections).error().context("Failed to parse PEM certificate");
    return certificates_of(std::move(sections).value());
}

// Fills in the certificate field by field and signs it last, since the signature covers everything
// set before it. Each OpenSSL object has an owning pointer, so any step can return early.
Result<SelfSignedCredential> generate_self_signed_certificate(const std::vector<std::string>& names) {
    OpensslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    if (!key) return failed("key generation");
    OpensslPtr<X509, X509_free> cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return failed("certificate");

    OpensslPtr<BIGNUM, BN_free> serial(BN_new());
    // 127 random bits keep the top bit of the sixteenth byte clear, so the serial is positive and
    // fits in 16 bytes.
    if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return failed("serial number");
    if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
        !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"))
        return failed("validity");

    X509_NAME* subject = X509_get_subject_name(cert.get());
    const char* cn = "korvane self-signed";
    // The issuer is a copy of the subject, which is what makes the certificate self-issued, so the
    // CN entry must be added first. The length -1 means a null-terminated string.
    if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), subject))
        return failed("subject");

    OpensslPtr<GENERAL_NAMES, free_names> sans(sk_GENERAL_NAME_new_null());
    for (const auto& n : names) {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        GENERAL_NAME* gen = GENERAL_NAME_new();
        // Neither object has an owner yet, so both are freed by hand; the free functions accept
        // null.
        if (!text || !gen || !ASN1_STRING_set(text, n.data(), static_cast<int>(n.size()))) {
            ASN1_IA5STRING_free(text);
            GENERAL_NAME_free(gen);
            return failed("subject alternative name");
        }
        // From here `gen` owns `text`, and once pushed, `gen` belongs to `sans`; freeing either
        // separately would free it twice.
        GENERAL_NAME_set0_value(gen, GEN_DNS, text);
        sk_GENERAL_NAME_push(sans.get(), gen);
    }
    // The extension is encoded into the certificate, so `sans` remains ours to free. The 0 marks
    // it as not critical.
    if (!X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT))
        return failed("subject alternative name");

    if (!X509_set_pubkey(cert.get(), key.get()) || !X509_sign(cert.get(), key.get(), EVP_sha256()))
        return failed("signature");

    // Wraps the key as PKCS#8, whose header names the algorithm and curve, so the DER can be read
    // without a PEM label.
    OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key.get()));
    if (!p8) return failed("private key");
    SelfSignedCredential out{der_of(cert.get(), i2d_X509), der_of(p8.get(), i2d_PKCS8_PRIV_KEY_INFO)};
    // der_of has no error of its own to return; an empty vector is its failure.
    if (out.cert_der.empty() || out.key_der.empty()) return failed("encoding");
    return out;
}

// With SSL_VERIFY_NONE a client's handshake goes on whatever the chain check finds. The list still
// limits which signature schemes the server may use.
Result<void> apply_skip_server_verification(SSL_CTX* ctx) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (!SSL_CTX_set1_sigalgs_list(ctx, "rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:ed25519"))
        return failed("signature schemes");
    return {};
}

}  // namespace korvane::proxy
