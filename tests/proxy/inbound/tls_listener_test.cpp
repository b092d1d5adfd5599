/*
 * Runs the TLS listener against a client over loopback, once with a certificate from a test CA,
 * once with none configured and once with a key file that does not exist. Each case is one
 * coroutine that picks a port, starts the listener, connects, reads a short answer and cancels the
 * listener. It reports its result as a string instead of asserting, and the test body compares
 * that with the case.
 */
#include "proxy/inbound/tls_listener.hpp"

#include <filesystem>
#include <optional>

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/task_end.hpp"
#include "support/test_pki.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

struct TlsListenerCase {
    const char* name;
    bool configured;  // a certificate and key of the test CA, else none (self-signed)
    bool key_missing;
    const char* outcome;  // "served", or the listener's error
};

// The client trusts the test CA alone when the listener was given its certificate; else it
// trusts anything and the self-signed line must have been logged.
awaitable<std::string> tls_listener_case(asio::any_io_executor ex, TlsListenerCase c, const test::PemPair& leaf,
                                         const std::string& ca, const fs::path& dir) {
    uint16_t port = 0;
    {
        // Port 0 lets the system choose a free port. The inner block closes the probe so that the
        // listener can bind the same port.
        asio::ip::tcp::acceptor probe(ex, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    SocketAddr addr = SocketAddr::parse("127.0.0.1:" + std::to_string(port)).value();
    InboundTlsOptions tls;
    // Without this both paths stay unset, which is the self-signed case.
    if (c.configured) {
        tls.cert = (dir / "leaf.pem").string();
        // Nothing writes absent.key, so the listener gets a path it cannot read while the
        // certificate beside it is fine.
        tls.key = (dir / (c.key_missing ? "absent.key" : "leaf.key")).string();
        test::write_text_file(*tls.cert, leaf.cert);
        test::write_text_file((dir / "leaf.key").string(), leaf.key);
    }
    const TlsListenerWords words{"tls test listening on {}", "tls test accept error: {}", "tls test self-signed"};
    // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
    // and remain after the handler that spawned it has returned.
    auto serve_one = [](ProxyStream tcp, TlsServerConfigPtr config) -> awaitable<void> {
        auto session = co_await tls_accept(std::move(tcp), *config);
        // A failed handshake sends nothing here; the client's side puts it into the outcome.
        if (session) (void)co_await write_all(**session, asio::buffer("ok", 2));
    };
    const TlsAcceptHandler on_accept = [&](AcceptedConnection conn, const TlsServerConfigPtr& config) {
        asio::co_spawn(ex, serve_one(TcpStream::make(std::move(conn.socket)), config),
                       test::FailOnThrow{"tls test connection"});
    };
    // Set up before the listener is spawned, so that lines logged during its start are captured.
    test::LogCapture log;
    asio::cancellation_signal stop;
    // Empty while the listener runs; its completion handler fills it in.
    std::optional<Result<void>> ended;
    asio::co_spawn(ex, serve_tls_listener(addr, tls, "tls_listener_test", words, on_accept),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Result<void> r) {
                       test::fail_on_task_exception("tls listener", e);
                       ended = std::move(r);
                   }));
    // Bound, its context built or failed, and waiting for a client: all in its first turn.
    for (int i = 0; i < 3 && !ended; ++i) co_await asio::post(ex, asio::use_awaitable);
    // The unreadable key leaves here, with the listener's error as the outcome and no client
    // connected. A listener that stops early without an error gives "ended", which no case
    // expects.
    if (ended) co_return *ended ? "ended" : ended->error().one_line();

    std::string outcome = "served";
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect(addr.tcp(), asio::use_awaitable);
    auto client = build_client_tls_config(!c.configured, c.configured ? std::optional(ca) : std::nullopt).value();
    // The leaf is issued for this name, so it is the one to ask for although the connection goes
    // to 127.0.0.1.
    auto name = tls_server_name("localhost").value();
    auto session = co_await tls_connect(TcpStream::make(std::move(socket)), *client, name);
    std::array<char, 2> got{};
    // Noted in the outcome instead of returning, so that the listener is still cancelled below.
    if (!session) {
        outcome = "handshake: " + session.error().one_line();
    } else if (!co_await read_exact(**session, asio::buffer(got)) || std::string_view(got.data(), 2) != "ok") {
        outcome = "no answer";
    }
    if (log.count("tls test self-signed") != (c.configured ? 0u : 1u)) outcome += ", self-signed line wrong";
    stop.emit(asio::cancellation_type::terminal);
    // Each post gives the executor a turn to run the cancelled listener's handlers; the loop stops
    // as soon as it has ended, after ten turns at most.
    for (int i = 0; i < 10 && !ended; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (!ended) outcome += ", never ended";
    co_return outcome;
}

TEST(TlsListener, ServesTheConfiguredCertificateOrASelfSignedOne) {
    test::TestPki pki;
    auto leaf = pki.issue({"localhost"});
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("kv-tls-listener-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string ca = (dir / "ca.pem").string();
    test::write_text_file(ca, pki.ca_pem());
    const TlsListenerCase cases[] = {
        {"configured", true, false, "served"},
        {"self-signed", false, false, "served"},
        {"a key that cannot be read", true, true, "cannot read tls.key"},
    };
    for (const auto& c : cases) {
        // The leaf, CA path and directory are passed by reference; they outlive the coroutine
        // because its result is returned here before the loop goes on.
        auto got = test::run_async([&](auto ex) { return tls_listener_case(ex, c, leaf, ca, dir); });
        EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::proxy
