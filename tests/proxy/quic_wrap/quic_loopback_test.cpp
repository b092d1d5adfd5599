// Client and server endpoints against each other on loopback.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <openssl/evp.h>
#include <unistd.h>

#include "platform/run_command.hpp"
#include "proxy/timeout.hpp"
#include "utils/openssl_ptr.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/task_end.hpp"
#include "proxy/quic_wrap/quic.hpp"

namespace korvane::quic_loopback_test {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using quic::QuicClient;
using quic::QuicClientOptions;
using quic::QuicConnectionPtr;
using quic::QuicServer;
using quic::QuicStreamPtr;

struct Pair {
    std::unique_ptr<QuicServer> server;
    std::shared_ptr<QuicClient> client;
};

// Only the JLS fields are set, cert and key stay as they are by default. A client gets past the
// resulting server only with the same user name and password, letter case included.
proxy::InboundTlsOptions jls_server(std::string user, std::string pwd) {
    proxy::InboundTlsOptions o;
    o.enable_jls = true;
    o.jls_username = std::move(user);
    o.jls_password = std::move(pwd);
    return o;
}

// Fits the servers built from kPlainTls: those generate a self-signed certificate, which a client
// that checks certificates would have no root for.
QuicClientOptions insecure_client() {
    QuicClientOptions o;
    o.verify_certificates = false;
    return o;
}

// Leaves verify_certificates at its default, since with JLS the shared secret decides and the CA
// file is not read even when checks are on.
QuicClientOptions jls_client(std::string user, std::string pwd) {
    QuicClientOptions o;
    o.jls = true;
    o.jls_username = std::move(user);
    o.jls_password = std::move(pwd);
    return o;
}

// Not a coroutine: GCC 12 destroys the temporaries of a co_await expression twice, and callers
// pass options built on the spot.
Result<std::shared_ptr<QuicClient>> make_client_now(const asio::any_io_executor& ex, const QuicClientOptions& o) {
    // Port 0 has the system pick a free port. The socket is already bound when it is moved into
    // the client, which owns it from then on.
    udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return QuicClient::create(std::move(s), o);
}

// With port 0 each server gets a free port of its own, so a test has to ask local_address() for it
// after create() and before it connects.
const std::string kAny = "127.0.0.1:0";
const proxy::InboundTlsOptions kPlainTls;
const proxy::InboundTlsOptions kJlsTls = jls_server("alice", "pw");
const quic::QuicSettings kDefaults;

// Collects bytes until the stream ends or fails, and returns what came either way. A cut stream
// therefore looks like a short one, and callers notice it by comparing the result with what was
// sent. It waits for the sender's shutdown(), so a peer that never ends its stream keeps it
// waiting.
asio::awaitable<std::vector<uint8_t>> read_all(proxy::AsyncStream& s) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto r = co_await s.read_some(asio::buffer(buf));
        if (!r || *r == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + *r);
    }
    co_return out;
}

// Echoes 300,000 bytes on a bidirectional stream, then three bytes as a datagram. The two ends
// keep in step through the stream's end: the server answers only after the client's shutdown(),
// and reads its datagram only after the echo is written.
TEST(QuicLoopback, BidiStreamEchoAndDatagram) {
    auto result = test::run_async([](auto ex) -> asio::awaitable<std::string> {
        auto server = co_await QuicServer::create(kAny, kPlainTls, kDefaults);
        if (!server) co_return "server: " + server.error().one_line();
        auto port = (*server)->local_address().port();
        auto client = make_client_now(ex, insecure_client());
        if (!client) co_return "client: " + client.error().one_line();
        // The coroutine reaches server and ex through this lambda object, which lives in the outer
        // coroutine's frame. Naming the lambda keeps it there while the coroutine runs; one built
        // on the spot inside the co_spawn call would be gone at the first suspension.
        auto serve = [&]() -> asio::awaitable<void> {
            auto conn = co_await (*server)->accept();
            if (!conn) co_return;
            auto st = co_await (*conn)->accept_bi();
            if (!st) co_return;
            auto data = co_await read_all(**st);
            (void)co_await proxy::write_all(**st, asio::buffer(data));
            (void)co_await (*st)->shutdown();
            auto d = co_await (*conn)->read_datagram();
            if (d) (void)co_await (*conn)->send_datagram(*d);
            // conn and st are locals here and are released at the return, so the pause holds them
            // while the returned datagram is still on its way to the client.
            asio::steady_timer t(ex, 500ms);
            co_await t.async_wait(asio::use_awaitable);
        };
        // Accepting and connecting have to go on at the same time, so the server part runs as its
        // own coroutine while this one waits in connect().
        asio::co_spawn(ex, serve(), test::FailOnThrow{"server"});
        auto conn = co_await (*client)->connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        if (!conn) co_return "connect: " + conn.error().one_line();
        auto st = co_await (*conn)->open_bi();
        if (!st) co_return "open: " + st.error().one_line();
        std::vector<uint8_t> payload(300000);
        // Multiplying by 7 gives neighbouring bytes different values, wrapping at 256: byte 36 is
        // 252 and byte 37 is 259 - 256 = 3. A lost or misplaced piece then shows in the
        // comparison, which a constant fill would hide apart from its length.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
        // The whole payload goes out before the first read. That cannot leave both ends stuck
        // writing, because the server sends nothing back until it has read to the end.
        if (auto w = co_await proxy::write_all(**st, asio::buffer(payload)); !w) co_return "write: " + w.error().one_line();
        (void)co_await (*st)->shutdown();
        auto back = co_await read_all(**st);
        if (back != payload) co_return fmt::format("echo mismatch {} bytes", back.size());
        std::vector<uint8_t> dg = {1, 2, 3};
        if (auto r = co_await (*conn)->send_datagram(dg); !r) co_return "dgram: " + r.error().one_line();
        // Two layers to check: the outer value is empty when the 3 seconds ran out, the inner one
        // holds the datagram or the connection's error. The outer has to be tested first.
        auto d = co_await proxy::with_timeout((*conn)->read_datagram(), 3s);
        if (!d || !*d) co_return "no datagram back";
        if (**d != dg) co_return "datagram mismatch";
        co_return "ok";
    });
    EXPECT_EQ(result, "ok");
}


udp::endpoint loopback(uint16_t port) { return udp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

// What a JLS server lets through, and what a client makes of it: every refused attempt leaves the
// accept queue empty.
TEST(QuicLoopback, JlsAcceptsOnlyTheSharedSecret) {
    struct Case {
        const char* name;
        std::optional<QuicClientOptions> client;
        bool passes;
    };
    // The two wrong secrets differ from the right one in the case of a single letter, so a
    // comparison that ignored case would let them pass. The plain client knows nothing of JLS and
    // stands for an ordinary QUIC client.
    std::vector<Case> cases = {
        {"right", jls_client("alice", "pw"), true},
        {"wrong password", jls_client("alice", "pW"), false},
        {"wrong user name", jls_client("alicE", "pw"), false},
        {"plain client", insecure_client(), false},
    };
    for (auto& c : cases) {
        auto result = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
            auto server = co_await QuicServer::create(kAny, kJlsTls, kDefaults);
            if (!server) co_return "server: " + server.error().one_line();
            auto client = make_client_now(ex, *c.client);
            if (!client) co_return "client: " + client.error().one_line();
            // A refusal has to come back as an error within the 5 seconds. A server that just kept
            // silent would end in "connect timed out", which fails the refused cases too.
            auto conn = co_await proxy::with_timeout((*client)->connect(loopback((*server)->local_address().port())), 5s);
            if (!conn) co_return "connect timed out";
            if (c.passes) {
                if (!*conn) co_return "refused: " + conn->error().one_line();
                // Each end keeps its own view of the authentication, so the client's connection is
                // asked here and the accepted one below.
                if (!(**conn)->jls_authenticated()) co_return "not authenticated";
                auto in = co_await proxy::with_timeout((*server)->accept(), 5s);
                if (!in || !*in) co_return "not accepted";
                if (!(**in)->jls_authenticated()) co_return "server side not authenticated";
                co_return "ok";
            }
            if (*conn) co_return "connected";
            // Here running out of time is the good outcome. Whatever accept() returns within 1.5
            // seconds, even an error, counts as something queued.
            auto in = co_await proxy::with_timeout((*server)->accept(), 1500ms);
            if (in) co_return "something was queued";
            // The exact message is required of JLS clients only; the plain client may fail with
            // another error, as long as it does not connect.
            if (c.client->jls && conn->error().message() != quic::kJlsRefused) co_return "error: " + conn->error().one_line();
            co_return "ok";
        });
        EXPECT_EQ(result, "ok") << c.name;
    }
}

// A JLS client never uses a server that cannot answer its hello, even one with a good certificate.
TEST(QuicLoopback, JlsClientRefusesAPlainServer) {
    auto result = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        auto server = co_await QuicServer::create(kAny, kPlainTls, kDefaults);
        if (!server) co_return "server: " + server.error().one_line();
        auto client = make_client_now(ex, jls_client("alice", "pw"));
        auto conn = co_await proxy::with_timeout((*client)->connect(loopback((*server)->local_address().port())), 5s);
        if (!conn) co_return "timeout";
        if (*conn) co_return "connected";
        // The error text itself is the result, so the comparison below tells the expected refusal
        // from "timeout", "connected" and a failed server in one step.
        co_return conn->error().message();
    });
    EXPECT_EQ(result, quic::kJlsRefused);
}

// A ClientHello captured on the way and sent again later, from elsewhere, opens nothing.
TEST(QuicLoopback, JlsRefusesAReplayedClientHello) {
    // The client connects through a small UDP relay that keeps a copy of its first datagram. Once
    // that connection has been accepted on the server, the copy is sent to the server from another
    // socket, and the accept queue must stay empty.
    auto result = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        auto server = co_await QuicServer::create(kAny, kJlsTls, kDefaults);
        if (!server) co_return "server";
        auto server_ep = loopback((*server)->local_address().port());
        // A relay between client and server that keeps the client's first datagram.
        auto front = std::make_shared<udp::socket>(ex, loopback(0));
        // The server sees this socket's address as the client's, and the client sees only front.
        // Each direction is received on one socket and sent on from the other.
        auto back = std::make_shared<udp::socket>(ex, loopback(0));
        std::vector<uint8_t> first;
        // Filled by each receive in up, before the datagram is passed on. An answer can reach down
        // only after that, so it then knows where to send it.
        udp::endpoint client_ep;
        auto up = [&, front, back]() -> asio::awaitable<void> {
            std::vector<uint8_t> buf(65536);
            for (;;) {
                // as_tuple hands the error over as a value in place of an exception, so closing
                // the socket at the end of the test is a plain way out of the loop and not a throw
                // for FailOnThrow to report.
                auto [ec, n] = co_await front->async_receive_from(asio::buffer(buf), client_ep, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                // Only while first is empty is a datagram copied, so later ones leave it alone.
                // The copy is needed because buf is overwritten by the next receive.
                if (first.empty()) first.assign(buf.begin(), buf.begin() + n);
                back->send_to(asio::buffer(buf.data(), n), server_ep);
            }
        };
        auto down = [&, front, back]() -> asio::awaitable<void> {
            std::vector<uint8_t> buf(65536);
            udp::endpoint from;
            for (;;) {
                auto [ec, n] = co_await back->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                front->send_to(asio::buffer(buf.data(), n), client_ep);
            }
        };
        asio::co_spawn(ex, up(), test::FailOnThrow{"upload"});
        asio::co_spawn(ex, down(), test::FailOnThrow{"download"});
        std::string verdict = "ok";
        {
            auto client = make_client_now(ex, jls_client("alice", "pw"));
            auto conn = co_await proxy::with_timeout((*client)->connect(front->local_endpoint()), 5s);
            // Takes the genuine connection out of the queue. Without this the second accept()
            // below would return it and be mistaken for the replay.
            auto in = co_await proxy::with_timeout((*server)->accept(), 5s);
            if (!conn || !*conn || !in || !*in) verdict = "the first connection failed";
            // A new socket has a port of its own, so the copy arrives from an address the server
            // has not met. conn and in are still in scope, so the first connection is held while
            // the copy is sent.
            udp::socket replay(ex, loopback(0));
            replay.send_to(asio::buffer(first), server_ep);
            auto again = co_await proxy::with_timeout((*server)->accept(), 1500ms);
            // An earlier failure keeps its text: the replay is judged only if the first connection
            // worked.
            if (verdict == "ok" && again) verdict = "the replay was queued";
        }
        // Closing the sockets ends the pending receives of up and down with an error, the one
        // condition on which their loops stop.
        front->close();
        back->close();
        co_return verdict;
    });
    EXPECT_EQ(result, "ok");
}

// SHA-256 of bytes given piece by piece.
class Sha256Sum {
public:
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and gtest does
    // not allow that in a constructor or a function with a result.
    Sha256Sum() { EXPECT_EQ(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr), 1); }
    void update(const uint8_t* p, size_t n) { EXPECT_EQ(EVP_DigestUpdate(ctx_.get(), p, n), 1); }
    // Ends the sum: OpenSSL takes no further update() on this context without a new
    // initialisation, so an object serves for one digest.
    std::array<uint8_t, 32> finish() {
        std::array<uint8_t, 32> out{};
        EXPECT_EQ(EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr), 1);
        return out;
    }

private:
    // The context is created by the member initialiser, thus before the constructor's body uses
    // it, and is freed with the object.
    OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx_{EVP_MD_CTX_new()};
};

// 100 MB each way at once on two streams of one connection, compared by SHA-256.
TEST(QuicLoopback, HundredMegabytesEachWayByHash) {
    constexpr size_t kTotal = 100'000'000;
    // Computes the expected digest without a connection, with the same formula as send_pattern;
    // the two must be changed together. 100,000,000 bytes are 1525 full chunks of 65,536 and a
    // last one of 57,600, which std::min cuts to size.
    auto sha_of_pattern = [](uint8_t seed) {
        Sha256Sum sum;
        std::vector<uint8_t> chunk(65536);
        for (size_t done = 0; done < kTotal; done += chunk.size()) {
            // The seed tells the directions apart: byte 0 is 1 for seed 1 and 2 for seed 2, and
            // the two differ at every position. Data that came back to its own sender would thus
            // give the wrong digest.
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((done + i) * 31 + seed);
            sum.update(chunk.data(), std::min(chunk.size(), kTotal - done));
        }
        return sum.finish();
    };
    // Owns its stream with the reader: neither outlives the other's use of it.
    auto send_pattern = [](std::shared_ptr<proxy::AsyncStream> s, uint8_t seed, std::shared_ptr<bool> sent) -> asio::awaitable<void> {
        std::vector<uint8_t> chunk(65536);
        for (size_t done = 0; done < kTotal; done += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((done + i) * 31 + seed);
            // On a failed write sent stays false and the stream is not finished here, so the
            // failure shows up as a wrong digest at the other end.
            if (!co_await proxy::write_all(*s, asio::buffer(chunk.data(), std::min(chunk.size(), kTotal - done)))) co_return;
        }
        (void)co_await s->shutdown();
        *sent = true;
    };
    // Each side keeps its connection until its own upload has gone out as well.
    auto until_sent = [](std::shared_ptr<bool> sent) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // At most 600 rounds of 50 ms, so 30 seconds, after which a sender that has failed no
        // longer holds up the test.
        for (int i = 0; i < 600 && !*sent; ++i) {
            t.expires_after(50ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        t.expires_after(300ms);  // its last bytes' acknowledgements
        co_await t.async_wait(asio::use_awaitable);
    };
    // Hashes while reading, so that 100 MB need not be held in memory. An error ends the loop just
    // as the end of data does, and a cut transfer then shows as a different digest.
    auto hash_all = [](proxy::AsyncStream& s) -> asio::awaitable<std::array<uint8_t, 32>> {
        Sha256Sum sum;
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto r = co_await s.read_some(asio::buffer(buf));
            if (!r || *r == 0) break;
            sum.update(buf.data(), *r);
        }
        auto out = sum.finish();
        co_return out;
    };
    std::array<uint8_t, 32> up{}, down{};
    auto result = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        auto server = co_await QuicServer::create(kAny, kPlainTls, kDefaults);
        auto client = make_client_now(ex, insecure_client());
        auto serve = [&]() -> asio::awaitable<void> {
            auto conn = co_await (*server)->accept();
            if (!conn) co_return;
            auto a = co_await (*conn)->accept_bi();
            if (!a) co_return;
            // Made shared because two coroutines use the stream, the sender and the reader, and
            // either may finish first.
            std::shared_ptr<proxy::AsyncStream> sa = std::move(*a);
            auto sent = std::make_shared<bool>(false);
            // Sending runs beside reading. If both ends wrote their 100 MB before reading a byte,
            // each could wait for the other to make room in its flow-control window.
            asio::co_spawn(ex, send_pattern(sa, 2, sent), test::FailOnThrow{"server sender"});
            up = co_await hash_all(*sa);
            co_await until_sent(sent);
        };
        asio::co_spawn(ex, serve(), test::FailOnThrow{"server"});
        auto conn = co_await (*client)->connect(loopback((*server)->local_address().port()));
        if (!conn) co_return "connect: " + conn.error().one_line();
        // Both directions share this bidirectional stream: the client's pattern with seed 1 goes
        // out on it and the server's with seed 2 comes back.
        auto st = co_await (*conn)->open_bi();
        if (!st) co_return "open";
        std::shared_ptr<proxy::AsyncStream> sc = std::move(*st);
        auto sent = std::make_shared<bool>(false);
        asio::co_spawn(ex, send_pattern(sc, 1, sent), test::FailOnThrow{"client sender"});
        down = co_await hash_all(*sc);
        co_await until_sent(sent);
        co_return "ok";
    });
    EXPECT_EQ(result, "ok");
    // up is what the server read, hence the client's seed 1, and down is what the client read,
    // hence the server's seed 2.
    EXPECT_EQ(up, sha_of_pattern(1));
    EXPECT_EQ(down, sha_of_pattern(2));
}

// Which settings a client reads: a CA file only when it checks certificates without JLS.
TEST(QuicLoopback, ClientReadsItsCaFileOnlyWhenItChecksCertificates) {
    struct Case {
        const char* name;
        bool verify;
        bool jls;
        std::string expect;  // the error message, empty for success
    };
    const Case cases[] = {
        {"checks on", true, false, "Failed to load CA cert from /nonexistent/ca.pem"},
        {"insecure", false, false, ""},
        {"jls", true, true, ""},
    };
    for (const auto& c : cases) {
        // The context is never run: create() is a plain call whose result, good or bad, is there
        // on return.
        asio::io_context io;
        auto o = c.jls ? jls_client("u", "p") : insecure_client();
        // Overrides what the helpers chose, so that each case sets verify and jls independently.
        // All three name the same missing file, and only the first one tries to open it.
        o.verify_certificates = c.verify;
        o.ca = "/nonexistent/ca.pem";
        auto r = make_client_now(io.get_executor(), o);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.expect) << c.name;
    }
}

// A server without JLS and without both files generates its certificate and says so; with JLS
// it never reads the files and says nothing.
TEST(QuicLoopback, ServerCertificateChoice) {
    struct Case {
        const char* name;
        bool jls;
        bool says_generated;
    };
    const Case cases[] = {{"only a certificate file", false, true}, {"jls with files", true, false}};
    for (const auto& c : cases) {
        // A new capture for each case, set up before the server is created, so that the count
        // covers this case's lines alone.
        test::LogCapture log;
        proxy::InboundTlsOptions tls = c.jls ? kJlsTls : kPlainTls;
        tls.cert = "/nonexistent/cert.pem";
        // Without JLS only cert is set, and half a pair is treated as none: the server generates a
        // certificate and does not complain of the missing path. With JLS both paths are set and
        // missing, and the server still starts.
        if (c.jls) tls.key = "/nonexistent/key.pem";
        auto result = test::run_async([&](auto) -> asio::awaitable<std::string> {
            auto server = co_await QuicServer::create(kAny, tls, kDefaults);
            co_return server ? "ok" : server.error().one_line();
        });
        EXPECT_EQ(result, "ok") << c.name;
        EXPECT_EQ(log.count("No TLS cert configured for QUIC, generating default self-signed certificate"),
                  c.says_generated ? 1u : 0u)
            << c.name;
    }
}

// A server serving its PEM files to a client that trusts exactly that certificate, and the
// errors of files that do not hold what they should.
TEST(QuicLoopback, CertificateAndCaFilesAreRead) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("korvane-quic-pem-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string other = (dir / "other.pem").string(), other_key = (dir / "other-key.pem").string();
    // Two self-signed certificates with the same name but different keys. Each can act as its own
    // root, so trusting one says nothing for the other.
    for (const auto& [c, k] : {std::pair{cert, key}, std::pair{other, other_key}}) {
        auto made = platform::run_command(
            "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "2", "-keyout", k, "-out", c});
        ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : made.error().one_line());
    }

    proxy::InboundTlsOptions tls;
    tls.cert = cert;
    tls.key = key;
    QuicClientOptions trusting;
    trusting.verify_certificates = true;
    trusting.ca = cert;
    trusting.server_name = "localhost";
    QuicClientOptions trusting_other = trusting;
    // The CA file is the only difference from the options that succeed, so a refusal can be put
    // down to the trusted root and not to the name.
    trusting_other.ca = other;
    auto connect_with = [&](const QuicClientOptions& options) {
        return test::run_async([&](auto ex) -> asio::awaitable<std::string> {
            auto server = co_await QuicServer::create(kAny, tls, kDefaults);
            if (!server) co_return "server: " + server.error().one_line();
            auto port = (*server)->local_address().port();
            auto client = make_client_now(ex, options);
            if (!client) co_return "client: " + client.error().one_line();
            // The result is dropped, as the client's side gives the verdict. It runs as its own
            // coroutine because this one is about to wait in connect().
            auto accept = [&]() -> asio::awaitable<void> { (void)co_await (*server)->accept(); };
            asio::co_spawn(ex, accept(), test::FailOnThrow{"acceptor"});
            auto conn = co_await proxy::with_timeout((*client)->connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port)), 5s);
            if (!conn) co_return "connect timed out";
            if (!*conn) co_return "connect: " + conn->error().one_line();
            co_return "ok";
        });
    };
    EXPECT_EQ(connect_with(trusting), "ok");
    EXPECT_NE(connect_with(trusting_other), "ok");

    // The certificate file in place of the key, and a CA file whose certificate is no DER.
    proxy::InboundTlsOptions no_key = tls;
    // The file exists and is proper PEM, only without a key in it, so the error is about the
    // content and not about opening the file.
    no_key.key = cert;
    auto server_error = test::run_async([&](auto) -> asio::awaitable<std::string> {
        auto server = co_await QuicServer::create(kAny, no_key, kDefaults);
        co_return server ? "ok" : server.error().one_line();
    });
    EXPECT_EQ(server_error, "cannot read tls.key \"" + std::string(cert) + "\": No private key found");
    asio::io_context io;
    QuicClientOptions bad_ca = trusting;
    bad_ca.ca = (dir / "bad-ca.pem").string();
    {
        // The inner block closes the file, and so flushes it, before the client reads it.
        std::ofstream f(*bad_ca.ca);
        // The BEGIN and END lines are in order, so loading gets past the stage that fails for a
        // missing file, and the error comes from adding the certificate to the store. The two
        // cases have different messages.
        f << "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
    }
    auto client = make_client_now(io.get_executor(), bad_ca);
    // Fatal, because the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "Failed to add CA cert to root store");
    std::filesystem::remove_all(dir);
}

// Many streams at once in both kinds, each carrying its own bytes.
TEST(QuicLoopback, ParallelAndUnidirectionalStreams) {
    auto result = test::run_async([](auto ex) -> asio::awaitable<std::string> {
        auto server = co_await QuicServer::create(kAny, kPlainTls, kDefaults);
        auto client = make_client_now(ex, insecure_client());
        auto serve = [&]() -> asio::awaitable<void> {
            auto conn = co_await (*server)->accept();
            if (!conn) co_return;
            auto c = *conn;
            // The coroutine reaches c through this lambda object in serve's frame, so serve must
            // not return before uni is done. The answer needs a stream of its own, as a
            // unidirectional one carries data one way only.
            auto uni = [c]() -> asio::awaitable<void> {
                auto st = co_await c->accept_uni();
                if (!st) co_return;
                auto data = co_await read_all(**st);
                auto out = co_await c->open_uni();
                if (!out) co_return;
                (void)co_await proxy::write_all(**out, asio::buffer(data));
                (void)co_await (*out)->shutdown();
            };
            asio::co_spawn(c->executor(), uni(), test::FailOnThrow{"unidirectional stream"});
            for (int i = 0; i < 200; ++i) {
                auto st = co_await c->accept_bi();
                if (!st) co_return;
                // Connection and stream are parameters, not captures: parameters are kept in the
                // coroutine's own frame, while this lambda object is gone at the end of each turn
                // of the loop. The unnamed first parameter is there just to hold the connection
                // for as long as the echo runs.
                auto echo = [](QuicConnectionPtr, QuicStreamPtr s) -> asio::awaitable<void> {
                    auto data = co_await read_all(*s);
                    (void)co_await proxy::write_all(*s, asio::buffer(data));
                    (void)co_await s->shutdown();
                };
                asio::co_spawn(c->executor(), echo(c, std::move(*st)), test::FailOnThrow{"echo"});
            }
            asio::steady_timer t(ex, 2s);
            co_await t.async_wait(asio::use_awaitable);
        };
        asio::co_spawn(ex, serve(), test::FailOnThrow{"server"});
        auto conn = co_await (*client)->connect(loopback((*server)->local_address().port()));
        if (!conn) co_return "connect: " + conn.error().one_line();
        auto c = *conn;
        int good = 0;
        std::vector<std::string> failures;
        auto one = [&](int i) -> asio::awaitable<void> {
            auto st = co_await c->open_bi();
            if (!st) {
                failures.push_back(st.error().one_line());
                co_return;
            }
            // Length and content both depend on i: stream 5 sends 1005 bytes of value 5. As i
            // stays below 256 no two streams send the same, and an answer on the wrong stream is
            // noticed.
            std::vector<uint8_t> payload(1000 + i, uint8_t(i));
            (void)co_await proxy::write_all(**st, asio::buffer(payload));
            (void)co_await (*st)->shutdown();
            if (co_await read_all(**st) == payload) ++good;
        };
        for (int i = 0; i < 200; ++i) asio::co_spawn(ex, one(i), test::FailOnThrow{"client"});
        auto out = co_await c->open_uni();
        if (!out) co_return "open_uni: " + out.error().one_line();
        std::vector<uint8_t> u(5000, 0x5a);
        (void)co_await proxy::write_all(**out, asio::buffer(u));
        (void)co_await (*out)->shutdown();
        // The answer comes on a new stream opened by the server, so it is accepted here and not
        // read from out.
        auto back = co_await proxy::with_timeout(c->accept_uni(), 5s);
        if (!back || !*back) co_return "no uni stream back";
        if (co_await read_all(***back) != u) co_return "uni mismatch";
        // Waits until all 200 streams are counted as good or failed, for 100 rounds of 50 ms at
        // most, so 5 seconds. A stream with the wrong bytes is counted in neither, and the limit
        // ends the wait then.
        for (int i = 0; i < 100 && good + int(failures.size()) < 200; ++i) {
            asio::steady_timer t(ex, 50ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        if (good != 200) co_return fmt::format("{} of 200 streams echoed; {}", good, failures.empty() ? "" : failures[0]);
        co_return "ok";
    });
    EXPECT_EQ(result, "ok");
}

// Every congestion controller by name carries a transfer.
TEST(QuicLoopback, EveryCongestionController) {
    for (const char* cc : {"newreno", "cubic", "bbr"}) {
        auto result = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
            quic::QuicSettings s;
            s.congestion_controller = cc;
            auto server = co_await QuicServer::create(kAny, kPlainTls, s);
            auto o = insecure_client();
            // Both ends get the same controller, since each governs what its own side sends: the
            // 2,000,000 bytes go up under the client's and back under the server's.
            o.settings = s;
            auto client = make_client_now(ex, o);
            auto serve = [&]() -> asio::awaitable<void> {
                auto conn = co_await (*server)->accept();
                if (!conn) co_return;
                auto st = co_await (*conn)->accept_bi();
                if (!st) co_return;
                auto data = co_await read_all(**st);
                (void)co_await proxy::write_all(**st, asio::buffer(data));
                (void)co_await (*st)->shutdown();
                asio::steady_timer t(ex, 300ms);
                co_await t.async_wait(asio::use_awaitable);
            };
            asio::co_spawn(ex, serve(), test::FailOnThrow{"server"});
            auto conn = co_await (*client)->connect(loopback((*server)->local_address().port()));
            if (!conn) co_return "connect: " + conn.error().one_line();
            auto st = co_await (*conn)->open_bi();
            std::vector<uint8_t> payload(2'000'000, 0x33);
            (void)co_await proxy::write_all(**st, asio::buffer(payload));
            (void)co_await (*st)->shutdown();
            if (co_await read_all(**st) != payload) co_return "mismatch";
            co_return "ok";
        });
        EXPECT_EQ(result, "ok") << cc;
    }
}

// Keep-alive holds an idle connection open past its idle timeout; a peer that falls silent is
// dropped once the timeout has passed.
TEST(QuicLoopback, IdleTimeoutAndKeepAlive) {
    // The client has a loop and a thread of its own, so that it can be silenced while the server
    // goes on running.
    asio::io_context cio;
    // Keeps run() from returning before the client has been spawned on the loop.
    auto work = asio::make_work_guard(cio);
    std::thread client_thread([&] { cio.run(); });
    // Both are declared after cio and so destroyed before it, and they outlive the coroutine that
    // fills them.
    std::shared_ptr<QuicClient> client;
    QuicConnectionPtr conn;
    auto result = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        quic::QuicSettings idle2;
        idle2.idle_timeout = 2s;
        auto server = co_await QuicServer::create(kAny, kPlainTls, idle2);
        if (!server) co_return "server";
        auto port = (*server)->local_address().port();
        // Each way out of the client coroutine sets this once. A path that left it unset would
        // keep the get() below waiting, and a second set_value() would throw.
        std::promise<std::string> connected;
        asio::co_spawn(cio, [&]() -> asio::awaitable<void> {
            auto o = insecure_client();
            o.settings.idle_timeout = 2s;
            auto cex = co_await asio::this_coro::executor;
            auto c = make_client_now(cex, o);
            if (!c) { connected.set_value("client"); co_return; }
            client = *c;
            auto r = co_await client->connect(loopback(port));
            if (!r) { connected.set_value(r.error().one_line()); co_return; }
            conn = *r;
            connected.set_value("ok");
        }, test::FailOnThrow{"client"});
        auto in = co_await proxy::with_timeout((*server)->accept(), 5s);
        if (!in || !*in) co_return "accept";
        // get() blocks the thread this coroutine runs on, which works because the client finishes
        // connecting on its own thread. Once it returns, the client's writes to client and conn
        // are done.
        if (auto v = connected.get_future().get(); v != "ok") co_return "connect: " + v;
        // Twice the idle timeout of 2 seconds, with no traffic from the test itself, so that only
        // keep-alive can have held the connection open.
        asio::steady_timer t(ex, 4s);
        co_await t.async_wait(asio::use_awaitable);
        if ((**in)->close_reason()) co_return "closed despite keep-alive: " + (**in)->close_reason()->one_line();
        // stop() may be called from another thread and makes run() return in spite of the work
        // guard, so the join() below can finish.
        cio.stop();  // the client falls silent without a word
        auto started = std::chrono::steady_clock::now();
        // The client opens no stream, so accept_bi() serves as a wait for the connection's end.
        // The 10 seconds leave ample room beyond the timeout of 2.
        auto st = co_await proxy::with_timeout((**in)->accept_bi(), 10s);
        if (!st) co_return "still open";
        if (*st) co_return "a stream appeared";
        if (!st->error().is(ErrorKind::timeout)) co_return "ended by: " + st->error().one_line();
        // The bound is below 2 seconds because the idle time counts from the last packet received,
        // not from the stop. If that came 0.6 s earlier, the connection ends about 1.4 s after
        // started.
        if (std::chrono::steady_clock::now() - started < 1s) co_return "ended too early";
        co_return "ok";
    });
    client_thread.join();
    EXPECT_EQ(result, "ok");
}

}  // namespace korvane::quic_loopback_test
