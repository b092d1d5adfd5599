// The endpoints against an independent QUIC implementation: ngtcp2's own example programs
// (Debian's ngtcp2-client and ngtcp2-server, HTTP/3 over ALPN "h3"), in both directions.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/async.hpp"
#include "proxy/timeout.hpp"
#include "proxy/tls_credentials.hpp"
#include "proxy/quic_wrap/quic.hpp"

// posix_spawn takes the child's environment as an argument, so the test's own is handed on and a
// peer runs with the same variables as the test.
extern char** environ;

namespace korvane::quic_peer_test {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Absolute paths, since posix_spawn does not search PATH. Each test checks its program with
// access() and is skipped where it is not installed.
constexpr const char* kServer = "/usr/sbin/gtlsserver";
constexpr const char* kClient = "/usr/bin/gtlsclient";

// A peer process, killed when the test is done with it.
class Peer {
public:
    // The arguments are taken by value because argv points into these strings, and posix_spawn
    // wants them writable. They have to live only until the call returns, as the child gets its
    // own copy.
    explicit Peer(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // The argument array has to end in a null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // What the peer prints is discarded, so the tests judge it by its QUIC traffic and its
        // exit code alone.
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawn leaves the pid unspecified when it fails. The -1 keeps the destructor from
        // signalling, which matters because kill(-1, SIGKILL) would hit every process the user may
        // signal.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Peer() {
        // A child that poll() has reaped must not be signalled: its pid is free again and may
        // belong to another process.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            // Waiting after the kill reaps the child, so no zombie stays behind in the test
            // process. SIGKILL cannot be caught, so the wait is short.
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    // The exit code once the process has ended, none while it runs.
    std::optional<int> poll() {
        // A child can be reaped only once, so later calls answer with the code kept from the
        // first.
        if (exited_) return code_;
        int st = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, which differs from its pid
        // and gives none.
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
        exited_ = true;
        // A child ended by a signal has no exit status. It is reported as 128, so that it cannot
        // pass for the 0 of a clean exit.
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        return code_;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = 0;
};

// Binding to port 0 makes the system pick a free port. The socket closes on return, which releases
// the port for gtlsserver to bind.
uint16_t free_udp_port() {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

// The generated "localhost" certificate as PEM files, for gtlsserver.
std::pair<std::string, std::string> write_pem_credential(const std::filesystem::path& dir) {
    auto cred = proxy::generate_self_signed_certificate({"localhost"});
    // The d2i functions advance the pointer they are given, so they get a copy and not the
    // credential's own.
    const unsigned char* p = cred->cert_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cred->cert_der.size()));
    const unsigned char* k = cred->key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(cred->key_der.size()));
    auto cert_path = (dir / "cert.pem").string();
    auto key_path = (dir / "key.pem").string();
    FILE* f = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return {cert_path, key_path};
}

// HTTP/3 pieces written by hand: a control stream with empty SETTINGS, a request and a response
// whose field sections use only QPACK's static table.
const std::vector<uint8_t> kControl = {0x00, 0x04, 0x00};
// The field section is 7 fixed bytes and the 9 letters of "localhost", whose count is the 0x09
// before them. The frame is therefore 0x01, the length 16 and those 16 bytes. A QUIC
// variable-length integer fits in one byte only below 64, so a longer host name would need another
// length encoding.
std::vector<uint8_t> get_request() {
    std::vector<uint8_t> fields = {0x00, 0x00, 0xD1, 0xD7, 0xC1, 0x50, 0x09};
    for (char c : std::string("localhost")) fields.push_back(uint8_t(c));
    std::vector<uint8_t> frame = {0x01, uint8_t(fields.size())};
    frame.insert(frame.end(), fields.begin(), fields.end());
    return frame;
}
const std::vector<uint8_t> kOkResponse = {0x01, 0x03, 0x00, 0x00, 0xD9};  // HEADERS, :status 200

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The first byte of each of the peer's first three unidirectional streams: their HTTP/3 types.
asio::awaitable<std::set<uint8_t>> uni_stream_types(quic::QuicConnection& c, std::vector<quic::QuicStreamPtr>& keep) {
    // A set, because the peer's streams may come in any order. The callers compare it with the
    // control stream's type and those of the two QPACK streams.
    std::set<uint8_t> types;
    for (int i = 0; i < 3; ++i) {
        auto st = co_await proxy::with_timeout(c.accept_uni(), 5s);
        // The outer result is empty when the 5 seconds ran out, the inner one when accepting
        // failed. Either way the set stays short and the caller's comparison reports it.
        if (!st || !*st) break;
        uint8_t b = 0xff;
        auto r = co_await (**st)->read_some(asio::buffer(&b, 1));
        if (r && *r == 1) types.insert(b);
        // The caller's vector owns the streams from here on, so they stay open while the rest of
        // the exchange runs and are not dropped at the end of each turn.
        keep.push_back(std::move(**st));
    }
    co_return types;
}

TEST(QuicPeer, ClientAgainstNgtcp2Server) {
    if (::access(kServer, X_OK) != 0) GTEST_SKIP() << "gtlsserver not installed";
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / ("kv-quic-peer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto [cert, key] = write_pem_credential(dir);
    uint16_t port = free_udp_port();
    Peer server({kServer, "-q", "-d", dir.string(), "127.0.0.1", std::to_string(port), key, cert});
    auto result = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        quic::QuicClientOptions o;
        // The server's certificate is self-signed, so no chain would verify.
        o.verify_certificates = false;
        o.server_name = "localhost";
        o.alpn = std::vector<std::string>{"h3"};
        udp::socket sock(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto client = quic::QuicClient::create(std::move(sock), o);
        if (!client) co_return "client: " + client.error().one_line();
        // The server is up once a handshake succeeds; each try is bounded.
        quic::QuicConnectionPtr conn;
        std::string last;
        // gtlsserver gives no sign when it is ready, so connecting is retried. Forty tries of at
        // most 500 ms, each followed by a 100 ms pause, give it up to about 24 seconds.
        for (int i = 0; i < 40 && !conn; ++i) {
            auto r = co_await proxy::with_timeout((*client)->connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port)), 500ms);
            // The outer value says the try ended in time, the inner one that it gave a connection.
            // Only a try that failed by itself sets the error shown at the end; one that timed out
            // leaves it as it was.
            if (r && *r) conn = **r;
            else if (r) last = r->error().one_line();
            if (!conn) co_await pause(100ms);
        }
        if (!conn) co_return "no handshake: " + last;
        if (conn->alpn() != "h3") co_return "alpn: " + conn->alpn();
        auto control = co_await conn->open_uni();
        if (!control) co_return "open_uni: " + control.error().one_line();
        (void)co_await proxy::write_all(**control, asio::buffer(kControl));
        std::vector<quic::QuicStreamPtr> keep;
        auto types = co_await uni_stream_types(*conn, keep);
        if (types != std::set<uint8_t>{0x00, 0x02, 0x03}) co_return fmt::format("uni stream types: {}", types.size());
        auto req = co_await conn->open_bi();
        if (!req) co_return "open_bi: " + req.error().one_line();
        auto request = get_request();
        (void)co_await proxy::write_all(**req, asio::buffer(request));
        (void)co_await (*req)->shutdown();
        uint8_t first = 0xff;
        auto r = co_await proxy::with_timeout((*req)->read_some(asio::buffer(&first, 1)), 5s);
        // Three layers: the time limit, the read's own result and the byte count, which is 0 at
        // the end of the stream.
        if (!r || !*r || **r != 1) co_return "no response";
        // Only the HEADERS frame type is checked, so a response with any status passes.
        if (first != 0x01) co_return fmt::format("response starts with {}", first);
        conn->close(0x100, "");
        co_return "ok";
    });
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result, "ok");
}

TEST(QuicPeer, Ngtcp2ClientAgainstServer) {
    if (::access(kClient, X_OK) != 0) GTEST_SKIP() << "gtlsclient not installed";
    auto result = test::run_async([&](auto) -> asio::awaitable<std::string> {
        proxy::InboundTlsOptions tls;
        tls.alpn = std::vector<std::string>{"h3"};
        quic::QuicSettings settings;
        // Port 0 lets the system choose, and local_address() then tells which port the client has
        // to be given.
        std::string listen = "127.0.0.1:0";
        auto server = co_await quic::QuicServer::create(listen, tls, settings);
        if (!server) co_return "server: " + server.error().one_line();
        auto port = (*server)->local_address().port();
        // Declared after the server, so each co_return below destroys it first: a client still
        // running is killed before the server goes.
        Peer client({kClient, "-q", "--exit-on-all-streams-close", "--timeout=10s", "127.0.0.1", std::to_string(port),
                     fmt::format("https://localhost:{}/", port)});
        auto in = co_await proxy::with_timeout((*server)->accept(), 10s);
        if (!in || !*in) co_return "no connection";
        auto conn = **in;
        if (conn->alpn() != "h3") co_return "alpn: " + conn->alpn();
        auto control = co_await conn->open_uni();
        if (!control) co_return "open_uni";
        (void)co_await proxy::write_all(**control, asio::buffer(kControl));
        std::vector<quic::QuicStreamPtr> keep;
        auto types = co_await uni_stream_types(*conn, keep);
        if (types != std::set<uint8_t>{0x00, 0x02, 0x03}) co_return fmt::format("uni stream types: {}", types.size());
        auto req = co_await proxy::with_timeout(conn->accept_bi(), 5s);
        if (!req || !*req) co_return "no request stream";
        std::vector<uint8_t> got;
        uint8_t buf[4096];
        // Reads until the client finishes its side, an error comes, or 100 reads are done, which
        // bounds the request at 409,600 bytes.
        for (int i = 0; i < 100; ++i) {
            auto r = co_await (**req)->read_some(asio::buffer(buf));
            if (!r || *r == 0) break;
            got.insert(got.end(), buf, buf + *r);
        }
        if (got.empty() || got[0] != 0x01) co_return "request is not a HEADERS frame";
        (void)co_await proxy::write_all(***req, asio::buffer(kOkResponse));
        (void)co_await (**req)->shutdown();
        // The client leaves once its one stream is complete.
        for (int i = 0; i < 100; ++i) {
            // A hundred turns of 100 ms wait about 10 seconds, as long as the client's own
            // --timeout.
            if (auto code = client.poll()) co_return *code == 0 ? "ok" : fmt::format("gtlsclient exit {}", *code);
            co_await pause(100ms);
        }
        co_return "gtlsclient did not finish";
    });
    EXPECT_EQ(result, "ok");
}

}  // namespace korvane::quic_peer_test
