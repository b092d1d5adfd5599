// The TLS transport: credentials from PEM files, the client context rules, server names, and
// sessions over loopback TCP in both roles.

#include "proxy/tls_stream.hpp"

#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/async.hpp"
#include "support/tcp_probe.hpp"
#include "support/test_pki.hpp"
#include "utils/openssl_ptr.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using Bytes = std::vector<uint8_t>;

class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv-tls-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& text) {
        std::string p = (dir_ / name).string();
        test::write_text_file(p, text);
        return p;
    }

    // A server for "localhost" with a leaf that `pki` issued, and a client that trusts `pki`'s CA.
    struct LocalhostTls {
        TlsServerConfigPtr server;
        TlsClientConfigPtr client;
    };
    LocalhostTls localhost_tls(test::TestPki& pki) {
        auto leaf = pki.issue({"localhost"});
        return {build_server_tls_config(load_certificate_chain(file("leaf.pem", leaf.cert)).value(),
                                        load_private_key(file("leaf.key", leaf.key)).value())
                    .value(),
                build_client_tls_config(false, file("ca.pem", pki.ca_pem())).value()};
    }

    fs::path dir_;
};

// The DER of the first certificate of a PEM text, to compare with what the loaders give.
Bytes tls_test_der(const std::string& pem) {
    OpensslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    OpensslPtr<X509, X509_free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    unsigned char* p = nullptr;
    int len = i2d_X509(cert.get(), &p);
    Bytes out(p, p + len);
    OPENSSL_free(p);
    return out;
}

TEST_F(TlsStreamTest, CertificateChainTakesOnlyCertificateSectionsInFileOrder) {
    test::TestPki pki;
    auto a = pki.issue({"a.test"});
    auto b = pki.issue({"b.test"});
    auto chain = load_certificate_chain(file("mixed.pem", a.key + a.cert + "junk between\n" + b.key + b.cert + pki.ca_pem()));
    ASSERT_TRUE(chain.ok()) << chain.error().one_line();
    ASSERT_EQ(chain->size(), 3u);
    EXPECT_EQ((*chain)[0], tls_test_der(a.cert));
    EXPECT_EQ((*chain)[1], tls_test_der(b.cert));
    EXPECT_EQ((*chain)[2], tls_test_der(pki.ca_pem()));

    auto empty = load_certificate_chain(file("empty.pem", a.key));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST_F(TlsStreamTest, PrivateKeyIsTheFirstOfAnyFormAndNeverAnEncryptedOne) {
    test::TestPki pki;
    auto a = pki.issue({"a.test"});
    auto b = pki.issue({"b.test"});
    auto first = load_private_key(file("two.pem", a.cert + a.key + b.key));
    auto only_a = load_private_key(file("a.pem", a.key));
    ASSERT_TRUE(first.ok()) << first.error().one_line();
    EXPECT_EQ(first->der, only_a->der);

    auto none = load_private_key(file("certs.pem", a.cert + b.cert));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No private key found");

    // Whatever the key is wrapped in, no pass phrase is asked for: a test run on a terminal
    // would hang here if one were.
    std::string encrypted;
    {
        OpensslPtr<BIO, BIO_free_all> in(BIO_new_mem_buf(a.key.data(), static_cast<int>(a.key.size())));
        OpensslPtr<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        OpensslPtr<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
        const char pass[] = "secret";
        PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), pass, sizeof pass - 1, nullptr, nullptr);
        char* data = nullptr;
        long len = BIO_get_mem_data(out.get(), &data);
        encrypted.assign(data, static_cast<size_t>(len));
    }
    auto locked = load_private_key(file("enc.pem", encrypted));
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().message(), "No private key found");
    EXPECT_FALSE(locked.error().causes().empty());

    std::string legacy = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
                         "00112233445566778899AABBCCDDEEFF\n\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(load_private_key(file("legacy.pem", legacy)).error().message(), "No private key found");
}

TEST_F(TlsStreamTest, LoaderErrorTexts) {
    std::string missing = (dir_ / "missing.pem").string();
    EXPECT_EQ(load_certificate_chain(missing).error().one_line(), "No such file or directory (os error 2)");
    EXPECT_EQ(load_private_key(missing).error().one_line(), "No such file or directory (os error 2)");
    auto ca = load_ca_certificates(missing);
    EXPECT_EQ(ca.error().one_line(), "Failed to open certificate file: " + missing + ": No such file or directory (os error 2)");
    auto bad = file("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    auto parsed = load_ca_certificates(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "Failed to parse PEM certificate");
    EXPECT_EQ(parsed.error().causes().size(), 1u);
    EXPECT_FALSE(load_certificate_chain(bad).ok());
}

TEST(TlsServerNames, DnsNamesIpAddressesAndTheRest) {
    struct Case {
        std::optional<std::string> setting;
        TargetAddr server;
        std::optional<TlsServerName> expected;
    } cases[] = {
        {std::nullopt, TargetAddr::domain("proxy.example", 443).value(), TlsServerName{"proxy.example", false}},
        {std::nullopt, TargetAddr::socket(asio::ip::make_address("192.0.2.1"), 443), TlsServerName{"192.0.2.1", true}},
        {std::nullopt, TargetAddr::socket(asio::ip::make_address("2001:db8::1"), 443), TlsServerName{"2001:db8::1", true}},
        {"cdn.example", TargetAddr::socket(asio::ip::make_address("192.0.2.1"), 443), TlsServerName{"cdn.example", false}},
        {"10.0.0.1", TargetAddr::domain("proxy.example", 443).value(), TlsServerName{"10.0.0.1", true}},
        {"has space", TargetAddr::domain("proxy.example", 443).value(), std::nullopt},
        {"", TargetAddr::domain("proxy.example", 443).value(), std::nullopt},
        {"[::1]", TargetAddr::domain("proxy.example", 443).value(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = tls_server_name(c.setting, c.server);
        if (c.expected) {
            ASSERT_TRUE(r.ok()) << c.setting.value_or(c.server.to_string());
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.ok()) << *c.setting;
            EXPECT_EQ(r.error().message(), "invalid dns name");
        }
    }
}

struct TlsOutcome {
    Result<void> client;
    Result<void> server;
};

// A handshake between the two contexts over loopback TCP, then one message each way.
TlsOutcome tls_test_handshake(const TlsClientConfig& client_cfg, const TlsServerName& name,
                              const TlsServerConfig& server_cfg) {
    return test::run_async([&](auto) -> awaitable<TlsOutcome> {
        using namespace asio::experimental::awaitable_operators;
        auto [c, s] = co_await test::tcp_pair();
        auto client = [&]() -> awaitable<Result<void>> {
            KV_CO_TRY_ASSIGN(ProxyStream tls, co_await tls_connect(TcpStream::make(std::move(c)), client_cfg, name));
            KV_CO_TRY(co_await write_all(*tls, asio::buffer("ping", 4)));
            std::array<char, 4> got{};
            KV_CO_TRY(co_await read_exact(*tls, asio::buffer(got)));
            if (std::string(got.data(), 4) != "pong") co_return Error("wrong answer");
            co_return Result<void>{};
        };
        auto server = [&]() -> awaitable<Result<void>> {
            auto tcp = TcpStream::make(std::move(s));
            auto accepted = co_await tls_accept(std::move(tcp), server_cfg);
            if (!accepted) co_return std::move(accepted).error();
            ProxyStream tls = std::move(accepted).value();
            std::array<char, 4> got{};
            KV_CO_TRY(co_await read_exact(*tls, asio::buffer(got)));
            KV_CO_TRY(co_await write_all(*tls, asio::buffer("pong", 4)));
            KV_CO_TRY(co_await tls->flush());
            co_return Result<void>{};
        };
        auto [cr, sr] = co_await (client() && server());
        co_return TlsOutcome{std::move(cr), std::move(sr)};
    });
}

TEST_F(TlsStreamTest, ClientTrustsExactlyItsCaAndChecksNamesAndAddresses) {
    test::TestPki pki;
    test::TestPki stranger("another CA");
    auto leaf = pki.issue({"localhost"}, {"127.0.0.1"});
    auto chain = load_certificate_chain(file("leaf.pem", leaf.cert)).value();
    auto key = load_private_key(file("leaf.key", leaf.key)).value();
    auto server = build_server_tls_config(chain, key).value();
    auto ca = file("ca.pem", pki.ca_pem());
    auto other_ca = file("other.pem", stranger.ca_pem());

    struct Case {
        const char* what;
        bool insecure;
        std::optional<std::string> ca;
        std::string name;
        bool ok;
    } cases[] = {
        {"DNS name of the certificate", false, ca, "localhost", true},
        {"IP address of the certificate", false, ca, "127.0.0.1", true},
        {"name the certificate lacks", false, ca, "other.test", false},
        {"address the certificate lacks", false, ca, "127.0.0.2", false},
        {"a CA that did not sign it", false, other_ca, "localhost", false},
        {"the system's roots do not know the test CA", false, std::nullopt, "localhost", false},
        {"insecure accepts anything, the CA path unread", true, (dir_ / "nowhere.pem").string(), "other.test", true},
    };
    for (const auto& c : cases) {
        auto cfg = build_client_tls_config(c.insecure, c.ca);
        ASSERT_TRUE(cfg.ok()) << c.what << ": " << cfg.error().one_line();
        auto name = tls_server_name(c.name).value();
        auto r = tls_test_handshake(**cfg, name, *server);
        EXPECT_EQ(r.client.ok(), c.ok) << c.what << (r.client.ok() ? "" : ": " + r.client.error().one_line());
        if (c.ok) {
            EXPECT_TRUE(r.server.ok()) << c.what;
        }
    }
    // Verified by name, an address target is matched against the certificate's addresses only.
    auto dns_only = pki.issue({"localhost"});
    auto dns_server = build_server_tls_config(load_certificate_chain(file("d.pem", dns_only.cert)).value(),
                                              load_private_key(file("d.key", dns_only.key)).value())
                          .value();
    auto cfg = build_client_tls_config(false, ca).value();
    EXPECT_FALSE(tls_test_handshake(*cfg, tls_server_name("127.0.0.1").value(), *dns_server).client.ok());
}

TEST_F(TlsStreamTest, ACaFileTrustsAChainEndingAtAnyOfItsCertificates) {
    test::TestPki root("korvane test root");
    test::TestPki intermediate(root, "korvane test intermediate");
    test::TestPki stranger("another CA");
    auto leaf = intermediate.issue({"localhost"});
    auto key = load_private_key(file("leaf.key", leaf.key)).value();
    auto with_intermediate =
        build_server_tls_config(load_certificate_chain(file("chain.pem", leaf.cert + intermediate.ca_pem())).value(), key)
            .value();
    auto leaf_only = build_server_tls_config(load_certificate_chain(file("leaf.pem", leaf.cert)).value(), key).value();

    struct Case {
        const char* what;
        std::string ca_text;
        const TlsServerConfig* server;
        bool ok;
    } cases[] = {
        {"the root, the server sends the intermediate", root.ca_pem(), with_intermediate.get(), true},
        {"the intermediate alone", intermediate.ca_pem(), with_intermediate.get(), true},
        {"the intermediate alone, the server sends the leaf only", intermediate.ca_pem(), leaf_only.get(), true},
        {"the leaf itself", leaf.cert, leaf_only.get(), true},
        {"the root, but no intermediate to reach it", root.ca_pem(), leaf_only.get(), false},
        {"a CA of no part of the chain", stranger.ca_pem(), with_intermediate.get(), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto cfg = build_client_tls_config(false, file("ca" + std::to_string(n++) + ".pem", c.ca_text));
        ASSERT_TRUE(cfg.ok()) << c.what << ": " << cfg.error().one_line();
        auto r = tls_test_handshake(**cfg, tls_server_name("localhost").value(), *c.server);
        EXPECT_EQ(r.client.ok(), c.ok) << c.what << (r.client.ok() ? "" : ": " + r.client.error().one_line());
    }
}

// What the far end of an idle connection does, and whether the near end may still use it.
enum class IdleEnd { nothing, data, close_notify, fin, reset };
struct IdleCase {
    const char* what;
    IdleEnd end;
    bool usable;
};
constexpr IdleCase kIdleCases[] = {
    {"nothing happened", IdleEnd::nothing, true},
    {"bytes nobody asked for", IdleEnd::data, false},
    {"close_notify", IdleEnd::close_notify, false},
    {"the end of the connection", IdleEnd::fin, false},
    {"a reset", IdleEnd::reset, false},
};

bool idle_test_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// Asks until the stream says it is unusable, at most 2 s: the far end's act takes a moment to come.
awaitable<bool> idle_test_usable_after(AsyncStream& s, bool expect_usable, int fd) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Whatever the far end sent (a server's session tickets, too) has arrived once the socket reads.
    idle_test_readable(fd, 2000);
    for (int i = 0; i < 400 && !expect_usable; ++i) {
        if (!s.idle_usable()) co_return false;
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return s.idle_usable();
}

// Every end but the FIN, which differs between the two kinds of stream.
awaitable<void> idle_test_act(AsyncStream& far, IdleEnd end) {
    if (end == IdleEnd::data) {
        (void)co_await write_all(far, asio::buffer("x", 1));
        (void)co_await far.flush();
    } else if (end == IdleEnd::close_notify) {
        (void)co_await far.shutdown();
    } else if (end == IdleEnd::reset) {
        far.close_with_reset();
    }
}

TEST_F(TlsStreamTest, AnIdleStreamTellsAtOnceWhetherItsPeerHasEndedItOrSentAnything) {
    test::TestPki pki;
    auto [server, client_cfg] = localhost_tls(pki);
    for (bool tls : {false, true}) {
        for (const auto& c : kIdleCases) {
            if (!tls && c.end == IdleEnd::close_notify) continue;
            std::string where = std::string(tls ? "tls, " : "tcp, ") + c.what;
            auto out = test::run_async([&](auto) -> awaitable<std::pair<bool, bool>> {
                using namespace asio::experimental::awaitable_operators;
                auto [a, b] = co_await test::tcp_pair();
                const int fd = a.native_handle();
                ProxyStream near = TcpStream::make(std::move(a));
                ProxyStream far;
                if (tls) {
                    auto [n, f] = co_await (tls_connect(std::move(near), *client_cfg, tls_server_name("localhost").value()) &&
                                            tls_accept(TcpStream::make(std::move(b)), *server));
                    near = std::move(n).value();
                    far = std::move(f).value();
                    // The TLS end of the connection: a FIN below TLS, without close_notify.
                    if (c.end == IdleEnd::fin) {
                        far.reset();
                    } else {
                        co_await idle_test_act(*far, c.end);
                    }
                } else {
                    far = TcpStream::make(std::move(b));
                    if (c.end == IdleEnd::fin) {
                        (void)co_await far->shutdown();
                    } else {
                        co_await idle_test_act(*far, c.end);
                    }
                }
                bool usable = co_await idle_test_usable_after(*near, c.usable, fd);
                // A usable stream still carries a request and its answer.
                bool works = true;
                if (usable) {
                    auto sent = co_await write_all(*near, asio::buffer("ping", 4));
                    (void)co_await near->flush();
                    std::array<char, 4> got{};
                    auto heard = co_await read_exact(*far, asio::buffer(got));
                    works = sent.ok() && heard.ok() && std::string(got.data(), 4) == "ping";
                }
                co_return std::pair{usable, works};
            });
            EXPECT_EQ(out.first, c.usable) << where;
            EXPECT_TRUE(out.second) << where;
        }
    }
}

TEST_F(TlsStreamTest, CaFileErrorsAreNotReplacedByTheSystemRoots) {
    auto r = build_client_tls_config(false, (dir_ / "nowhere.pem").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to open certificate file: " + (dir_ / "nowhere.pem").string());
}

TEST_F(TlsStreamTest, ServerWithoutFilesServesAFreshSelfSignedLocalhost) {
    InboundTlsOptions none;
    auto a = server_tls_config(none, "korvane::test", "self-signed");
    auto b = server_tls_config(none, "korvane::test", "self-signed");
    ASSERT_TRUE(a.ok()) << a.error().one_line();
    ASSERT_TRUE(b.ok());
    X509* ca = SSL_CTX_get0_certificate((*a)->native());
    X509* cb = SSL_CTX_get0_certificate((*b)->native());
    ASSERT_NE(ca, nullptr);
    EXPECT_NE(X509_cmp(ca, cb), 0);
    EXPECT_EQ(X509_check_host(ca, "localhost", 0, 0, nullptr), 1);
    // The far end of the validity is written as GeneralizedTime.
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(ca)), V_ASN1_GENERALIZEDTIME);

    auto insecure = build_client_tls_config(true, std::nullopt).value();
    EXPECT_TRUE(tls_test_handshake(*insecure, tls_server_name("localhost").value(), **a).client.ok());
    auto verifying = build_client_tls_config(false, file("self.pem", "")).value();
    EXPECT_FALSE(tls_test_handshake(*verifying, tls_server_name("localhost").value(), **a).client.ok());

    InboundTlsOptions missing;
    missing.cert = (dir_ / "none.pem").string();
    missing.key = (dir_ / "none.key").string();
    auto refused = server_tls_config(missing, "korvane::test", "self-signed");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().one_line(),
              "cannot read tls.cert \"" + *missing.cert + "\": No such file or directory (os error 2)");

    test::TestPki pki;
    auto leaf = pki.issue({"x.test"});
    missing.cert = file("only-cert.pem", leaf.cert);
    auto no_key_file = server_tls_config(missing, "korvane::test", "self-signed");
    ASSERT_FALSE(no_key_file.ok());
    EXPECT_EQ(no_key_file.error().one_line(),
              "cannot read tls.key \"" + *missing.key + "\": No such file or directory (os error 2)");
    missing.key = *missing.cert;
    auto no_key = server_tls_config(missing, "korvane::test", "self-signed");
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(no_key.error().one_line(), "cannot read tls.key \"" + *missing.key + "\": No private key found");

    auto other = pki.issue({"y.test"});
    InboundTlsOptions mismatched;
    mismatched.cert = file("c.pem", leaf.cert);
    mismatched.key = file("k.pem", other.key);
    auto bad_pair = server_tls_config(mismatched, "korvane::test", "self-signed");
    ASSERT_FALSE(bad_pair.ok());
    EXPECT_EQ(bad_pair.error().message().rfind("TLS config error: ", 0), 0u) << bad_pair.error().message();
}

// Both directions at once, in the relay's small steps, with a half close at the end of each.
TEST_F(TlsStreamTest, CarriesBothDirectionsAtOnceAndEndsEachCleanly) {
    test::TestPki pki;
    auto [server_cfg, client_cfg] = localhost_tls(pki);
    constexpr size_t kTotal = 3 * 1024 * 1024 + 17;
    Bytes up(kTotal), down(kTotal);
    for (size_t i = 0; i < kTotal; ++i) {
        up[i] = static_cast<uint8_t>(i * 7);
        down[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    auto [got_up, got_down] = test::run_async([&](auto) -> awaitable<std::pair<Bytes, Bytes>> {
        using namespace asio::experimental::awaitable_operators;
        auto [c, s] = co_await test::tcp_pair();
        // One side: send `out` in 1024-byte writes and shut down, while reading all the peer sends.
        auto side = [](ProxyStream tls, const Bytes& out) -> awaitable<Bytes> {
            auto send = [&]() -> awaitable<void> {
                for (size_t off = 0; off < out.size(); off += 1024) {
                    auto n = std::min<size_t>(1024, out.size() - off);
                    auto w = co_await write_all(*tls, asio::buffer(out.data() + off, n));
                    if (!w) co_return;
                }
                (void)co_await tls->flush();
                (void)co_await tls->shutdown();
            };
            auto receive = [&]() -> awaitable<Bytes> {
                Bytes in;
                std::array<uint8_t, 1024> buf{};
                for (;;) {
                    auto r = co_await tls->read_some(asio::buffer(buf));
                    if (!r || *r == 0) break;
                    in.insert(in.end(), buf.begin(), buf.begin() + *r);
                }
                co_return in;
            };
            Bytes in = co_await (send() && receive());
            co_return in;
        };
        auto client = [&]() -> awaitable<Bytes> {
            auto tls = co_await tls_connect(TcpStream::make(std::move(c)), *client_cfg, tls_server_name("localhost").value());
            if (!tls) co_return Bytes{};
            Bytes in = co_await side(std::move(tls).value(), up);
            co_return in;
        };
        auto server = [&]() -> awaitable<Bytes> {
            auto tls = co_await tls_accept(TcpStream::make(std::move(s)), *server_cfg);
            if (!tls) co_return Bytes{};
            Bytes in = co_await side(std::move(tls).value(), down);
            co_return in;
        };
        auto [at_client, at_server] = co_await (client() && server());
        co_return std::pair{std::move(at_server), std::move(at_client)};
    });
    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_TRUE(got_up == up);
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_TRUE(got_down == down);
}


struct TlsTestWrites {
    size_t plain = 0, more = 0;     // what each write took
    int unsent_after_plain = -1;    // bytes the socket held back after the write without the hint
    int unsent_after_flush = -1;    // and after the hinted write's flush
    uint32_t plain_segments = 0;    // data segments the write without the hint went in
    bool whole = false;             // the peer read both writes
};

// A write takes all it is given, record by record, sharing segments; what the last record of a
// hinted write kept back leaves with the flush, and without the hint nothing waits at all.
TEST_F(TlsStreamTest, AWriteTakesItAllAndOnlyAHintedOneKeepsItsLastRecordBackUntilTheFlush) {
    test::TestPki pki;
    auto [server_cfg, client_cfg] = localhost_tls(pki);
    constexpr size_t kWrite = 40 * 1024 + 3;
    Bytes data(2 * kWrite);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 3);
    auto seen = test::run_async([&](auto) -> awaitable<TlsTestWrites> {
        using namespace asio::experimental::awaitable_operators;
        auto [c, s] = co_await test::tcp_pair();
        c.set_option(asio::ip::tcp::no_delay(true));  // as on an outbound socket
        const int fd = c.native_handle();
        auto [client, server] = co_await (tls_connect(TcpStream::make(std::move(c)), *client_cfg,
                                                      tls_server_name("localhost").value()) &&
                                          tls_accept(TcpStream::make(std::move(s)), *server_cfg));
        ProxyStream near = std::move(client).value(), far = std::move(server).value();
        TlsTestWrites out;
        const uint32_t before = test::data_segments_out(fd);
        auto plain = co_await near->write_some(asio::buffer(data.data(), kWrite));
        out.plain = plain.value();
        out.unsent_after_plain = test::queued_bytes(fd, SIOCOUTQNSD);
        out.plain_segments = test::data_segments_out(fd) - before;
        auto more = co_await near->write_some_more(asio::buffer(data.data() + kWrite, kWrite));
        out.more = more.value();
        auto flushed = co_await near->flush();
        EXPECT_TRUE(flushed.ok());
        out.unsent_after_flush = test::queued_bytes(fd, SIOCOUTQNSD);
        Bytes got(data.size());
        auto heard = co_await read_exact(*far, asio::buffer(got));
        out.whole = heard.ok() && got == data;
        co_return out;
    });
    EXPECT_EQ(seen.plain, kWrite);
    EXPECT_EQ(seen.more, kWrite);
    EXPECT_EQ(seen.unsent_after_plain, 0);
    EXPECT_EQ(seen.unsent_after_flush, 0);
    // Three records: not a segment each.
    EXPECT_LE(seen.plain_segments, 2u);
    EXPECT_TRUE(seen.whole);
}

struct TlsTestAtHand {
    bool none_before = false;     // read_waiting found nothing before anything was sent
    size_t at_once = 0;           // one read_waiting after three records had arrived
    bool none_after = false;      // and nothing more after them
    bool woke = false;            // wait_readable ended once a byte came
    size_t after_wait = 0;        // what read_waiting found then
    std::optional<size_t> ended;  // read_waiting once the peer had closed
};

awaitable<void> tls_test_sent(int fd) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && test::queued_bytes(fd, SIOCOUTQ) != 0; ++i) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

awaitable<Result<void>> tls_test_write_later(AsyncStream& s) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto w = co_await write_all(s, asio::buffer("x", 1));
    co_return w;
}

// What the transport has received already comes out whole, records that a read would otherwise
// take one by one, without a wait; a reader with nothing at hand waits holding no buffer.
TEST_F(TlsStreamTest, WhatHasArrivedIsHandedOutInOneReadWithoutWaitingAndAWaitHoldsNoBuffer) {
    test::TestPki pki;
    auto [server_cfg, client_cfg] = localhost_tls(pki);
    constexpr size_t kSent = 3 * 16 * 1024;
    Bytes data(kSent, 0x5a);
    auto seen = test::run_async([&](auto) -> awaitable<TlsTestAtHand> {
        using namespace asio::experimental::awaitable_operators;
        auto [c, s] = co_await test::tcp_pair();
        const int far_fd = s.native_handle();
        auto [client, server] = co_await (tls_connect(TcpStream::make(std::move(c)), *client_cfg,
                                                      tls_server_name("localhost").value()) &&
                                          tls_accept(TcpStream::make(std::move(s)), *server_cfg));
        ProxyStream near = std::move(client).value(), far = std::move(server).value();
        TlsTestAtHand out;
        Bytes room(64 * 1024);
        // A TLS 1.3 server's tickets may come first: they are taken and hand out nothing.
        co_await tls_test_sent(far_fd);
        out.none_before = !near->read_waiting(asio::buffer(room));
        auto w = co_await write_all(*far, asio::buffer(data));
        EXPECT_TRUE(w.ok());
        co_await tls_test_sent(far_fd);
        auto got = near->read_waiting(asio::buffer(room));
        if (got && *got) out.at_once = **got;
        out.none_after = !near->read_waiting(asio::buffer(room));
        auto [woke, wrote] = co_await (near->wait_readable() && tls_test_write_later(*far));
        out.woke = woke.ok() && *woke && wrote.ok();
        auto one = near->read_waiting(asio::buffer(room));
        if (one && *one) out.after_wait = **one;
        auto shut = co_await far->shutdown();
        EXPECT_TRUE(shut.ok());
        co_await tls_test_sent(far_fd);
        auto end = near->read_waiting(asio::buffer(room));
        if (end && *end) out.ended = **end;
        co_return out;
    });
    EXPECT_TRUE(seen.none_before);
    EXPECT_EQ(seen.at_once, kSent);
    EXPECT_TRUE(seen.none_after);
    EXPECT_TRUE(seen.woke);
    EXPECT_EQ(seen.after_wait, 1u);
    EXPECT_EQ(seen.ended, std::optional<size_t>(0));
}

}  // namespace
}  // namespace korvane::proxy
