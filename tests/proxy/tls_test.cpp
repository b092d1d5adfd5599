/*
 * Checks how TLS config sections turn into option structs, what a generated self-signed
 * certificate contains, and what skipping server verification changes in a real handshake. The
 * option tests fill config structs by hand and compare the returned value or error message. The
 * certificate tests take the DER bytes straight from memory: one parses them with OpenSSL, the
 * other hands them to client_accepts, which runs both ends of a handshake in one coroutine. That
 * helper is called twice with one credential, so the verification setting alone explains a
 * different answer.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "support/async.hpp"
#include "proxy/tls_credentials.hpp"
#include "proxy/tls_options.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

TEST(TlsOptions, AnAbsentSectionMeansTlsOnAndAnEmptyOneMeansOff) {
    config::InboundConfig in;
    config::OutboundConfig out;
    // Comparing with a default-built struct ties an absent section to the struct's own defaults.
    // The flags are then checked by value, because the comparison would still hold if a default
    // were flipped.
    EXPECT_EQ(inbound_tls_options(in).value(), InboundTlsOptions{});
    EXPECT_TRUE(inbound_tls_options(in)->enable);
    EXPECT_EQ(outbound_tls_options(out).value(), OutboundTlsOptions{});
    EXPECT_TRUE(outbound_tls_options(out)->enable);
    EXPECT_FALSE(outbound_tls_options(out)->insecure);

    // emplace() makes the section present with its fields untouched, so from here on an unset
    // enable reads as off.
    in.tls.emplace();
    out.tls.emplace();
    EXPECT_FALSE(inbound_tls_options(in)->enable);
    EXPECT_FALSE(outbound_tls_options(out)->enable);
    EXPECT_FALSE(outbound_tls_options(out)->insecure);
    out.tls->insecure = false;
    EXPECT_FALSE(outbound_tls_options(out)->insecure);
    out.tls->insecure = true;
    EXPECT_TRUE(outbound_tls_options(out)->insecure);
}

// An empty password counts as missing, just like an absent one. With enable_jls false, half a pair
// is accepted.
TEST(TlsOptions, JlsNeedsBothCredentials) {
    struct Case {
        bool jls;
        std::optional<std::string> user, pass;
        bool ok;
    } cases[] = {
        {true, "u", std::nullopt, false}, {true, "u", "", false}, {true, std::nullopt, "p", false},
        {true, "u", "p", true},           {false, "u", std::nullopt, true},
    };
    for (const auto& c : cases) {
        config::InboundConfig in;
        in.tls.emplace();
        in.tls->enable_jls = c.jls;
        in.tls->jls_username = c.user;
        in.tls->jls_password = c.pass;
        config::OutboundConfig out;
        out.tls.emplace();
        out.tls->enable_jls = c.jls;
        out.tls->jls_username = c.user;
        out.tls->jls_password = c.pass;
        auto i = inbound_tls_options(in);
        auto o = outbound_tls_options(out);
        EXPECT_EQ(i.ok(), c.ok);
        EXPECT_EQ(o.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(i.error().message(), "JLS requires both jls_username and jls_password");
            EXPECT_EQ(o.error().message(), "JLS requires both jls_username and jls_password");
        } else {
            // In the row with JLS off the password is absent, so the outbound option must hold an
            // empty string, while the user name "u" is still carried over.
            EXPECT_EQ(i->jls_username, c.user.value_or(""));
            EXPECT_EQ(o->jls_password, c.pass.value_or(""));
        }
    }
}

TEST(TlsOptions, ACertificateAndItsKeyComeTogether) {
    struct Case {
        std::optional<std::string> cert, key;
        std::string error;  // "" for options
    } cases[] = {
        {"c.pem", std::nullopt, "tls has cert but no key: give both, or neither for a self-signed certificate"},
        {std::nullopt, "k.pem", "tls has key but no cert: give both, or neither for a self-signed certificate"},
        {"c.pem", "k.pem", ""},
        {std::nullopt, std::nullopt, ""},  // the generated certificate
    };
    for (const auto& c : cases) {
        config::InboundConfig in;
        in.tls.emplace();
        in.tls->cert = c.cert;
        in.tls->key = c.key;
        auto r = inbound_tls_options(in);
        // Success is mapped to "" so that one comparison covers both outcomes. A mismatch ends the
        // test here, before later rows run.
        ASSERT_EQ(r.ok() ? "" : r.error().message(), c.error);
        if (r.ok()) {
            EXPECT_EQ(r->cert, c.cert);
            EXPECT_EQ(r->key, c.key);
        }
    }
}

TEST(SelfSignedCertificate, LocalhostP256WithTheFixedValidityAndAFreshKey) {
    auto a = generate_self_signed_certificate({"localhost"});
    auto b = generate_self_signed_certificate({"localhost"});
    ASSERT_TRUE(a.ok()) << a.error().one_line();
    ASSERT_TRUE(b.ok());
    EXPECT_NE(a->key_der, b->key_der);

    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy. The
    // returned certificate belongs to the test and is freed at the end.
    const unsigned char* p = a->cert_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(a->cert_der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    // A get0 call lends the key; it stays owned by the certificate and must not be freed.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    char group[32] = {};
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    ASN1_TIME* from = ASN1_TIME_new();
    ASN1_TIME* to = ASN1_TIME_new();
    // The strings are year, month, day and time in UTC: 1 January 1975 and 1 January 4096.
    // ASN1_TIME_compare gives 0 for equal instants.
    ASN1_TIME_set_string_X509(from, "19750101000000Z");
    ASN1_TIME_set_string_X509(to, "40960101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), from), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), to), 0);
    ASN1_TIME_free(from);
    ASN1_TIME_free(to);
    X509_free(cert);
}

// Runs one TLS handshake over loopback; gives whether the client accepted the server.
bool client_accepts(const SelfSignedCredential& cred, bool skip_verification) {
    ssl::context server(ssl::context::tls_server);
    server.use_certificate(asio::buffer(cred.cert_der), ssl::context::asn1);
    server.use_private_key(asio::buffer(cred.key_der), ssl::context::asn1);
    ssl::context client(ssl::context::tls_client);
    if (skip_verification)
        EXPECT_TRUE(apply_skip_server_verification(client.native_handle()).ok());
    else
        client.set_verify_mode(ssl::verify_peer);
    return test::run_async([&](auto) -> awaitable<bool> {
        auto [c, s] = co_await test::tcp_pair();
        ssl::stream<asio::ip::tcp::socket> tc(std::move(c), client), ts(std::move(s), server);
        // as_tuple turns a failed handshake into a value, so hs gives false and does not throw.
        auto hs = [](auto& st, ssl::stream_base::handshake_type t) -> awaitable<bool> {
            auto [ec] = co_await st.async_handshake(t, asio::as_tuple(asio::use_awaitable));
            if (ec) st.next_layer().close();  // let the other side fail too
            co_return !ec;
        };
        // The && waits for both handshakes. A false result does not cancel the other side, which
        // is why hs closes its socket on failure.
        auto [client_ok, server_ok] =
            co_await (hs(tc, ssl::stream_base::client) && hs(ts, ssl::stream_base::server));
        (void)server_ok;
        co_return client_ok;
    });
}

TEST(SkipServerVerification, AcceptsASelfSignedServerThatVerificationRefuses) {
    auto cred = generate_self_signed_certificate({"localhost"});
    ASSERT_TRUE(cred.ok());
    EXPECT_TRUE(client_accepts(*cred, true));
    // No trusted root is loaded into the client, so verify_peer refuses this certificate. The
    // accepted run above shows that the credential itself works.
    EXPECT_FALSE(client_accepts(*cred, false));
    EXPECT_EQ(kSkipServerVerification, "SkipServerVerification");
}

}  // namespace
}  // namespace korvane::proxy
