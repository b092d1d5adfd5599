/*
 * Runs the HTTP fetch and the DoH request against a small Python web server, through the direct
 * outbound and a fake host lookup. The path of a URL picks the server's behaviour, such as a
 * status, a redirect chain, a way of framing the body or a stall, and most checks compare the
 * outcome as one string made by shown(). HttpFetchTest holds the plain server and the helpers;
 * HttpsFetchTest adds a TLS server whose certificate comes from a CA made for the run. The lookup
 * hook and the certificate variable belong to the whole process, so they are set before each test
 * and removed after it.
 */
#include "proxy/outbound/http_fetch.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/outbound/direct.hpp"
#include "support/async.hpp"
#include "support/python_peer.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace fs = std::filesystem;
using asio::awaitable;
using boost::beast::http::verb;
using ::testing::HasSubstr;

// python3's http.server with a few paths that show how the fetch behaves; TLS when given a
// certificate and its key.
constexpr const char* kWebPeer = R"(
import http.server, ssl, sys, time, urllib.parse

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        parts = path.strip("/").split("/")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        kind = parts[0]
        if kind == "echo":
            head = self.requestline + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
            self.reply(200, head.encode("latin-1") + b"\r\n" + body)
        elif kind == "status":
            self.reply(int(parts[1]), b"status " + parts[1].encode())
        elif kind == "redirect":
            location = urllib.parse.unquote(query, encoding="latin-1")
            self.reply(int(parts[1]), b"", [("Location", location)] if query else [])
        elif kind == "chain":
            hops = int(parts[1])
            if hops:
                self.reply(302, b"", [("Location", f"/chain/{hops - 1}?{query}")])
            elif query == "slow":
                time.sleep(30)
            else:
                self.reply(200, b"end")
        elif kind == "method":
            self.reply(200, self.command.encode())
        elif kind == "big":
            self.send_response(200)
            self.send_header("Content-Length", str(65 << 20))
            self.end_headers()
        elif kind == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * (1 << 20)
            for _ in range(int(parts[1])):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "eof":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close")
            self.close_connection = True
        elif kind == "interim":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.reply(200, b"after interim")
        elif kind == "fields":
            self.reply(200, b"", [("Set-Cookie", "a=1"), ("X-Mixed-Case", "v"), ("Set-Cookie", "b=2")])

    do_POST = do_GET

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// The DNS tags the lookup was called with, in order. SetUp clears the list, so a test sees only
// its own calls.
std::vector<std::optional<std::string>> g_lookup_tags;

// Names of the tests: "v6only.test" has no IPv4 address, "unknown.test" fails, an IP literal is
// itself, every other name is 127.0.0.1.
awaitable<Result<std::vector<ip::address>>> fake_lookup(std::string host, std::optional<std::string> tag,
                                                        proxy::OutboundPtr) {
    // Noted before the outcome is known, so failed lookups and address literals leave their tag as
    // well.
    g_lookup_tags.push_back(tag);
    boost::system::error_code ec;
    // The overload with an error code is used because most hosts here are names, and the other one
    // would throw for each of them.
    auto literal = ip::make_address(host, ec);
    if (!ec) co_return std::vector{literal};
    // An empty list is a success without addresses, which the fetch has to report in its own
    // words; the error on the next line is passed through as it is.
    if (host == "v6only.test") co_return std::vector<ip::address>{};
    if (host == "unknown.test") co_return Error("no such name");
    co_return std::vector{ip::make_address("127.0.0.1")};
}

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
// Folds a response or an error into one string, "200 end" or the error text, so that one table can
// list good and bad outcomes side by side.
std::string shown(const Result<FetchResponse>& r) {
    return r ? fmt::format("{} {}", r->status, text(r->body)) : r.error().one_line();
}

class HttpFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new test::PythonPeer(kWebPeer, {}); }
    static void TearDownTestSuite() { delete peer_; }
    void SetUp() override {
        // Port 0 means the peer did not start. The check comes first, so the test stops with this
        // message and not with a connection error.
        ASSERT_NE(peer_->port(), 0) << "python3 http.server did not start";
        install_host_lookup(&fake_lookup);
        g_lookup_tags.clear();
    }
    void TearDown() override { install_host_lookup(nullptr); }

    // The tag goes into the outbound's config and is the fallback for lookups when a fetch is
    // given no tag of its own.
    static proxy::OutboundPtr direct(std::optional<std::string> dns = std::nullopt) {
        config::OutboundConfig cfg;
        cfg.type = "direct";
        cfg.dns = std::move(dns);
        return std::make_shared<proxy::DirectOutbound>("direct", cfg);
    }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return fmt::format("http://{}:{}{}", host, peer_->port(), path);
    }
    // Blocks until the fetch is done, so the lambda may refer to the arguments of this call. The
    // 20 s limit keeps a stuck fetch from hanging the test run; tests about time pass a shorter
    // one.
    static Result<FetchResponse> fetch(std::string u, uint64_t redirects = 5, verb method = verb::get,
                                       std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
        return test::run_async([&](auto) {
            return fetch_with_timeout(limit, u, method, direct(), std::nullopt, redirects, nullptr);
        });
    }

    // The derived TLS fixture uses this same pointer, so each of the two suites has to start and
    // delete its own plain server through the suite functions here.
    static test::PythonPeer* peer_;
};
test::PythonPeer* HttpFetchTest::peer_ = nullptr;

TEST_F(HttpFetchTest, SendsTheFixedHeadThenTheBody) {
    // 33 bytes, a length that is easy to recognise in the content-length line below.
    std::string query(33, 'q');
    // The name is given in mixed case but has to go out in lower case, after the fixed headers.
    utils::HeaderMap extra = {{"Content-Type", "application/dns-message"}};
    auto post = test::run_async([&](auto) {
        return doh_request(url("/echo"), direct(), std::vector<uint8_t>(query.begin(), query.end()), std::nullopt,
                           &extra);
    });
    ASSERT_TRUE(post) << post.error().one_line();
    // The server sends back the request line, the headers in the order they arrived and the body,
    // so this one comparison fixes the method, the spelling and order of the header names, and the
    // payload.
    EXPECT_EQ(text(post->body), fmt::format("POST /echo HTTP/1.1\r\n"
                                            "host: 127.0.0.1:{}\r\n"
                                            "user-agent: clash/sing-box/0.1\r\n"
                                            "accept: */*\r\n"
                                            "accept-encoding: identity\r\n"
                                            "connection: close\r\n"
                                            "content-length: 33\r\n"
                                            "content-type: application/dns-message\r\n"
                                            "\r\n{}",
                                            peer_->port(), query));
    // The fragment stays with the client and is not sent, while the "?" of an empty query is kept:
    // the request line asks for "/echo?".
    auto get = fetch(url("/echo?#fragment"));
    ASSERT_TRUE(get) << get.error().one_line();
    EXPECT_THAT(text(get->body), HasSubstr("GET /echo? HTTP/1.1\r\n"));
    EXPECT_THAT(text(get->body), HasSubstr("content-length: 0\r\n"));
}

TEST_F(HttpFetchTest, EveryFramingAndStatusIsAResponse) {
    // Error statuses are responses here, not failures. The paths also cover a body that ends when
    // the connection closes, an interim 100 that has to be skipped to reach the real answer, and
    // two chunks of 1 MiB joined into one body.
    struct Case {
        std::string path, out;
    } cases[] = {
        {"/status/404", "404 status 404"}, {"/status/500", "500 status 500"}, {"/eof", "200 until close"},
        {"/interim", "200 after interim"}, {"/chunked/2", fmt::format("200 {}", std::string(2 << 20, 'x'))},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(fetch(url(c.path))), c.out) << c.path;

    auto fields = fetch(url("/fields"));
    ASSERT_TRUE(fields);
    // Header names are found in lower case however the server wrote them, and a repeated header
    // keeps all its values in order of arrival.
    auto [from, to] = fields->headers.equal_range("set-cookie");
    std::vector<std::string> cookies;
    for (auto it = from; it != to; ++it) cookies.push_back(it->second);
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(fields->headers.count("x-mixed-case"), 1u);
}

TEST_F(HttpFetchTest, BodiesAreCapped) {
    // The first path announces 65 MiB and then sends no body, so the limit has to act on the
    // announced length. The second names no length and sends 65 chunks of 1 MiB, so there the
    // bytes have to be counted as they arrive.
    for (const char* path : {"/big", "/chunked/65"})
        EXPECT_EQ(shown(fetch(url(path))), "HTTP response body exceeds the limit of 64 MiB") << path;
}

TEST_F(HttpFetchTest, RedirectsFollowTheirRules) {
    std::string base = url("");
    // A good Location with a limit of 0 gives "Too many HTTP redirects", but a missing one with
    // the same limit gives the Location error, so the header is checked before the limit. A 304 is
    // treated as a redirect too and fails in the same way when it has no Location.
    struct Case {
        // The server decodes the query into its Location header. "%E9" becomes the single raw byte
        // 0xE9, which is not accepted in a Location, and "%5B" becomes an opening bracket that is
        // never closed, which makes the new URL invalid.
        std::string path;
        // Counts the redirects that may be followed: "/chain/3" goes 3, 2, 1, 0 and just fits a
        // limit of 3, while "/chain/4" needs one more.
        uint64_t limit;
        // A 303 turns a POST into a GET for the next hop, while 307 and 308 keep the method; the
        // "/method" path answers with the one it received.
        verb method;
        std::string out;
    } cases[] = {
        {"/chain/3", 3, verb::get, "200 end"},
        {"/chain/4", 3, verb::get, "Too many HTTP redirects"},
        {"/redirect/302?/status/200", 0, verb::get, "Too many HTTP redirects"},
        {"/redirect/302", 0, verb::get, fmt::format("HTTP redirect without valid Location: {}/redirect/302", base)},
        {"/redirect/304", 5, verb::get, fmt::format("HTTP redirect without valid Location: {}/redirect/304", base)},
        {"/redirect/302?/caf%E9", 5, verb::get,
         fmt::format("HTTP redirect without valid Location: {}/redirect/302?/caf%E9", base)},
        {"/redirect/301?http://%5B::1", 5, verb::get, "Invalid redirect URL: mismatch"},
        {"/redirect/303?/method", 5, verb::post, "200 GET"},
        {"/redirect/307?/method", 5, verb::post, "200 POST"},
        {"/redirect/308?/method", 5, verb::post, "200 POST"},
        {fmt::format("/redirect/302?http://plain.test:{}/status/201", peer_->port()), 5, verb::get,
         "201 status 201"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(fetch(url(c.path), c.limit, c.method)), c.out) << c.path;
}

TEST_F(HttpFetchTest, FailuresNameTheirStep) {
    // Opens a listener only to learn a free port; it is closed when the lambda returns, so
    // connecting to the URL is refused.
    std::string closed = [] {
        asio::io_context io;
        ip::tcp::acceptor a(io, {ip::make_address("127.0.0.1"), 0});
        return fmt::format("http://127.0.0.1:{}/", a.local_endpoint().port());
    }();
    // The cases fail one step after another: parsing the URL, finding its port, and resolving the
    // host to no address or to an error. The gopher URL parses, but it names no port and its
    // scheme has no default here.
    struct Case {
        std::string url, out;
    } cases[] = {
        {"no url", "Invalid URL: mismatch"},
        {"gopher://127.0.0.1/", "URL missing known port"},
        {url("/status/200", "v6only.test"), "DNS lookup returned no results"},
        {url("/status/200", "unknown.test"), "no such name"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(fetch(c.url)), c.out) << c.url;
    EXPECT_THAT(shown(fetch(closed)), HasSubstr("http connect_stream: Connection refused"));
    // Has to come last in this test, since no fetch can resolve its host after it. The URL holds
    // an address literal and fails all the same, which shows that literals go through the lookup
    // too.
    install_host_lookup(nullptr);
    EXPECT_EQ(shown(fetch(url("/status/200"))), "can not find dns: default_server");
}

TEST_F(HttpFetchTest, OneTimeLimitCoversEveryHop) {
    // The server sleeps for 30 s at the end of a "slow" chain. The first URL stalls at once; the
    // second gets there after two redirects, 2 to 1 to 0, and both end with the same message.
    EXPECT_EQ(shown(fetch(url("/chain/0?slow"), 5, verb::get, std::chrono::milliseconds(300))), "HTTP request timeout");
    EXPECT_EQ(shown(fetch(url("/chain/2?slow"), 5, verb::get, std::chrono::milliseconds(500))), "HTTP request timeout");
}

TEST_F(HttpFetchTest, NamesGoToTheRightDnsServer) {
    auto out = direct("outbound-dns");
    // Takes a callable that makes the awaitable and runs it to the end; the callable lives until
    // run returns, so it may capture by reference.
    auto run = [&](auto make) { return test::run_async([&](auto) { return make(); }); };
    EXPECT_TRUE(run([&] { return fetch_following_redirects(url("/status/200", "a.test"), verb::get, out,
                                                           std::nullopt, 0, nullptr); }));
    EXPECT_TRUE(run([&] { return fetch_following_redirects(url("/status/200", "a.test"), verb::get, out,
                                                           "given", 0, nullptr); }));
    EXPECT_TRUE(run([&] { return doh_request(url("/status/200", "a.test"), out, {}, std::nullopt, nullptr); }));
    // Without a tag of its own the fetch uses the outbound's, and a given tag wins over it. The
    // DoH request passes on the missing tag without falling back to the outbound's.
    EXPECT_EQ(g_lookup_tags, (std::vector<std::optional<std::string>>{"outbound-dns", "given", std::nullopt}));
}

TEST_F(HttpFetchTest, DohRefusesRedirectsAndHandsBackOtherStatuses) {
    auto doh = [&](std::string path) {
        return shown(test::run_async([&](auto) { return doh_request(url(path), direct(), {}, std::nullopt, nullptr); }));
    };
    // The target of this redirect would answer with 200, so the refusal comes from the redirect
    // itself. The 304 has no Location and gets the same words, not the Location error of an
    // ordinary fetch.
    EXPECT_EQ(doh("/redirect/302?/status/200"), "DoH request redirected, which is not allowed");
    EXPECT_EQ(doh("/redirect/304"), "DoH request redirected, which is not allowed");
    EXPECT_EQ(doh("/status/503"), "503 status 503");
    auto bad = test::run_async([&](auto) { return doh_request("no url", direct(), {}, std::nullopt, nullptr); });
    EXPECT_EQ(shown(bad), "Invalid URL: mismatch");
}

// A CA of the test's own, and a server certificate for web.test and 127.0.0.1 signed by it.
class HttpsFetchTest : public HttpFetchTest {
protected:
    // Hides the base version, so it has to call that itself to start the plain server. The
    // certificates are made before the TLS server starts, because the server loads them as it
    // starts.
    static void SetUpTestSuite() {
        // The process id keeps test runs at the same time out of each other's directory.
        dir_ = fs::temp_directory_path() / fmt::format("korvane-https-{}", ::getpid());
        fs::create_directories(dir_);
        // The names the server certificate is valid for. A host missing from this line fails
        // verification even if it resolves to the same server.
        std::ofstream(dir_ / "san.ext") << "subjectAltName=DNS:web.test,IP:127.0.0.1\n";
        std::string script = fmt::format(
            "cd '{}' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=korvane-test-ca && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
            "-subj /CN=web.test && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile san.ext -out server.pem",
            dir_.string());
        // The steps are joined with &&, so a failure in any of them gives a nonzero status. The
        // result is only stored here; SetUp turns it into a test failure with a readable message.
        ok_ = std::system(fmt::format("({}) >/dev/null 2>&1", script).c_str()) == 0;
        tls_peer_ = new test::PythonPeer(kWebPeer, {(dir_ / "server.pem").string(), (dir_ / "server.key").string()});
        HttpFetchTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        HttpFetchTest::TearDownTestSuite();
        delete tls_peer_;
        fs::remove_all(dir_);
    }
    void SetUp() override {
        // A fatal check inside this call returns only from the base function, so the lines below
        // still run after it fails.
        HttpFetchTest::SetUp();
        ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
        // The variable set after this names the file OpenSSL reads its default root certificates
        // from, which makes the test CA trusted.
        ASSERT_NE(tls_peer_->port(), 0);
        ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        // The base version removes the lookup hook; this override would leave it installed without
        // the call.
        HttpFetchTest::TearDown();
    }
    std::string https(std::string_view host) const {
        return fmt::format("https://{}:{}/status/200", host, tls_peer_->port());
    }

    static inline fs::path dir_;
    static inline bool ok_ = false;
    static inline test::PythonPeer* tls_peer_ = nullptr;
};

TEST_F(HttpsFetchTest, VerifiesTheServerByNameOrAddress) {
    EXPECT_EQ(shown(fetch(https("127.0.0.1"))), "200 status 200");
    EXPECT_EQ(shown(fetch(https("web.test"))), "200 status 200");
    EXPECT_THAT(shown(fetch(https("other.test"))), HasSubstr("hostname mismatch"));
    // The "!" makes the host unusable as a name for TLS, and the error says so although the lookup
    // gave it an address.
    EXPECT_EQ(shown(fetch(https("bad!name"))), "invalid dns name");
    ::unsetenv("SSL_CERT_FILE");
    // This URL succeeded a moment ago. Without the variable the test CA is unknown and the same
    // request fails, so the roots are not kept from one fetch to the next.
    EXPECT_THAT(shown(fetch(https("web.test"))), HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace korvane::proxy
