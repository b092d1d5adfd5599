/*
 * Builds X.509 certificates with OpenSSL and returns them as PEM text. A root signs itself, an
 * intermediate is signed by its parent, and a leaf by whichever CA issues it; the three share the
 * helpers for key, certificate, extension and PEM. The order is fixed: public key and issuer name
 * first, then the extensions, some of which are computed from the keys, and the signature last,
 * because it covers the rest.
 */
#include "support/test_pki.hpp"

#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvane::test {

namespace {

EVP_PKEY* pki_new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

std::string pki_pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pki_pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher and no password the key is written unencrypted, so a reader needs no
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

void pki_add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context is what "hash" and "keyid" are worked out from: the first from the subject's
    // public key, the second from the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("extension " + value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

X509* pki_new_cert(const std::string& cn, EVP_PKEY* key, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a clock slightly behind still accepts the certificate, until 365
    // days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The certificate takes its own reference; the caller still has to free its key.
    X509_set_pubkey(cert, key);
    return cert;
}

}  // namespace

TestPki::TestPki(const std::string& common_name) {
    EVP_PKEY* key = pki_new_key();
    X509* cert = pki_new_cert(common_name, key, 1);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    pki_add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    pki_add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    pki_add_ext(cert, cert, NID_subject_key_identifier, "hash");
    X509_sign(cert, key, EVP_sha256());
    // The object owns both from here on; the destructor frees them.
    ca_cert_ = cert;
    ca_key_ = key;
    ca_pem_ = pki_pem_of(cert);
}

TestPki::TestPki(const TestPki& parent, const std::string& common_name) {
    // Shared by the whole process: the first intermediate gets serial 51, the next 52.
    static long serial = 50;
    auto* issuer = static_cast<X509*>(parent.ca_cert_);
    EVP_PKEY* key = pki_new_key();
    X509* cert = pki_new_cert(common_name, key, ++serial);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    pki_add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    pki_add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    pki_add_ext(cert, issuer, NID_subject_key_identifier, "hash");
    // Copies the subject key identifier of the issuer, which both constructors put into their CA
    // certificate.
    pki_add_ext(cert, issuer, NID_authority_key_identifier, "keyid");
    X509_sign(cert, static_cast<EVP_PKEY*>(parent.ca_key_), EVP_sha256());
    ca_cert_ = cert;
    ca_key_ = key;
    ca_pem_ = pki_pem_of(cert);
}

TestPki::~TestPki() {
    X509_free(static_cast<X509*>(ca_cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
}

PemPair TestPki::issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
    static long serial = 100;
    auto* ca = static_cast<X509*>(ca_cert_);
    EVP_PKEY* key = pki_new_key();
    X509* cert = pki_new_cert(dns_names.empty() ? "server" : dns_names.front(), key, ++serial);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    std::string san;
    for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
    for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    pki_add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    pki_add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) pki_add_ext(cert, ca, NID_subject_alt_name, san);
    pki_add_ext(cert, ca, NID_authority_key_identifier, "keyid");
    X509_sign(cert, static_cast<EVP_PKEY*>(ca_key_), EVP_sha256());
    PemPair out{pki_pem_of(cert), pki_pem_of(key)};
    // The PEM texts are independent copies, so nothing of the leaf stays behind in OpenSSL
    // objects.
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // A failed open shows up here too, since the stream stays in its failed state.
    if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace korvane::test
