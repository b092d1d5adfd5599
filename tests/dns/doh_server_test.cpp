// The DNS-over-HTTPS server against a small HTTPS peer on loopback with a test CA; the peer
// hands the query to dnsmasq unless the name asks it to misbehave.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "dns/doh_dns_server.hpp"
#include "dns/registry.hpp"
#include "dns/dns_test_util.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::dns {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using korvane::test::run_async;

// The peer is started with certificate, key and upstream port as arguments, binds a port the
// system picks and prints it as its first output line. The query's first label picks the fault; a
// name with no matching prefix goes unchanged to dnsmasq over UDP. first_name starts at offset 12,
// right after the DNS header. "elsewhere." is rewritten before forwarding, so dnsmasq answers a
// different question, while "otherid." is altered only in the reply. Both "elsewhere" and
// "otherwise" have nine letters, so the message keeps its length and the later fields stay in
// place.
constexpr const char* kDohPeer = R"PY(
import http.server, socket, ssl, sys, time
cert, key, upstream = sys.argv[1], sys.argv[2], int(sys.argv[3])

def first_name(body):
    labels, i = [], 12
    while i < len(body) and body[i]:
        labels.append(body[i + 1:i + 1 + body[i]].decode("latin-1"))
        i += 1 + body[i]
    return ".".join(labels)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def reply(self, code, data=b"", extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path != "/dns-query" or self.headers.get("Content-Type") != "application/dns-message":
            return self.reply(400)
        name = first_name(body)
        if name.startswith("unavailable."):
            return self.reply(503)
        if name.startswith("moved."):
            return self.reply(302, extra=[("Location", "/elsewhere")])
        if name.startswith("empty."):
            return self.reply(200)
        if name.startswith("slow."):
            time.sleep(5)
        if name.startswith("huge."):  # a length no DNS message has, then the peer stalls
            self.send_response(200)
            self.send_header("Content-Length", "65536")
            self.end_headers()
            self.wfile.write(body)
            time.sleep(5)
            return
        if name.startswith("stream."):  # chunks past a DNS message's size, then the peer stalls
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for _ in range(5):
                self.wfile.write(b"4000\r\n" + b"x" * 0x4000 + b"\r\n")
            time.sleep(5)
            return
        if name.startswith("longest."):  # as long as a DNS message may be, but no answer
            return self.reply(200, body[:2] + bytes(65533))
        if name.startswith("junk."):
            return self.reply(200, body[:2] + bytes((i * 37 + 11) % 256 for i in range(298)))
        if name.startswith("echo."):
            return self.reply(200, body)
        if name.startswith("elsewhere."):  # the answer to another name of the same length
            body = body[:12] + bytes([9]) + b"otherwise" + body[12 + 1 + 9:]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        s.sendto(body, ("127.0.0.1", upstream))
        data = s.recv(65535)
        s.close()
        if name.startswith("otherid."):
            data = bytes([data[0] ^ 1]) + data[1:]
        self.reply(200, data, [("Content-Type", "application/dns-message")])

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Certificates, dnsmasq and the peer are made once for the suite, while SetUp builds the DNS
// server under test anew for each test. A lookup therefore runs from server_ over TLS to the
// Python peer and, for well-behaved names, on to dnsmasq.
class DohServerTest : public ::testing::Test {
protected:
    // The order matters: the peer loads the certificate as it starts and gets dnsmasq's port as an
    // argument, so both must exist before it.
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / fmt::format("korvane-doh-{}", ::getpid());
        fs::create_directories(dir_);
        // The client connects to an address, not a host name, so the certificate needs an IP entry
        // in its subjectAltName. The temporary stream closes at the end of the statement, so the
        // file is complete before openssl reads it.
        std::ofstream(dir_ / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        std::ofstream(dir_ / "peer.py") << kDohPeer;
        // Makes a self-signed CA, then a server key and request, then signs that request with the
        // CA. The && chain stops at the first failure and passes its exit status on.
        std::string script = fmt::format(
            "cd '{}' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=korvane-dns-test-ca && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile san.ext -out server.pem",
            dir_.string());
        // The parentheses make the redirection cover every command of the chain. The outcome is
        // only stored here; SetUp turns it into a test failure with a message.
        certs_ok_ = std::system(fmt::format("({}) >/dev/null 2>&1", script).c_str()) == 0;
        dnsmasq_ = new test::Dnsmasq();
        // The arguments after the script follow the order in which it reads sys.argv: certificate,
        // key, upstream port.
        peer_ = new test::Peer({::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3", (dir_ / "peer.py").string(), (dir_ / "server.pem").string(),
                                (dir_ / "server.key").string(), std::to_string(dnsmasq_->port())},
                               std::chrono::seconds(10));
    }
    // The peer goes before dnsmasq, because it forwards queries there.
    static void TearDownTestSuite() {
        delete peer_;
        delete dnsmasq_;
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Checks what the suite prepared before using it: without the assertion on first_line,
    // std::stoi would throw on an empty port text. SSL_CERT_FILE points OpenSSL's default trust
    // store at the test CA, so the peer's certificate verifies.
    void SetUp() override {
        ASSERT_TRUE(certs_ok_) << "openssl could not make the test certificates";
        ASSERT_TRUE(dnsmasq_->running());
        ASSERT_FALSE(peer_->first_line().empty()) << "the HTTPS peer did not start";
        ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
        clear_dns_servers();
        test::configure_memory_caches({"answers"});
        // The same object is registered under the name that doh.outbound gives below and also
        // passed directly to the lookups.
        loop_ = std::make_shared<test::LoopUdpOutbound>("loop", std::chrono::seconds(2));
        proxy::OutboundRegistry::global().insert("loop", loop_);
        config::Config c;
        config::DnsServerConfig doh;
        doh.type = "https";
        doh.address = "127.0.0.1";
        doh.port = static_cast<uint16_t>(std::stoi(peer_->first_line()));
        doh.outbound = "loop";
        doh.cache = "answers";
        c.dns.servers.emplace("doh", doh);
        ASSERT_TRUE(init_dns(c).ok());
        server_ = get_dns_server("doh").value();
    }
    // Drops the servers and the CA override, so that later tests in this process see neither.
    void TearDown() override {
        clear_dns_servers();
        ::unsetenv("SSL_CERT_FILE");
    }

    std::string lookup(std::string name) {
        auto r = run_async([&](auto) { return server_->lookup(name, false, loop_); });
        return r.ok() ? format_ip_list(*r) : r.error().one_line();
    }

    static inline fs::path dir_;
    static inline bool certs_ok_ = false;
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, not per
    // test.
    static inline test::Dnsmasq* dnsmasq_ = nullptr;
    static inline test::Peer* peer_ = nullptr;
    std::shared_ptr<test::LoopUdpOutbound> loop_;
    DnsServerPtr server_;
};

TEST_F(DohServerTest, AnswersThroughOnePostPerQuery) {
    // The configuration sets no path, so /dns-query comes from the server itself; the peer answers
    // 400 to any other path.
    EXPECT_EQ(std::static_pointer_cast<DohDnsServer>(server_)->url(),
              fmt::format("https://127.0.0.1:{}/dns-query", peer_->first_line()));
    EXPECT_EQ(lookup("example.test"), "[192.0.2.1]");
    // A name without addresses is a success with an empty list, not an error.
    EXPECT_EQ(lookup("nx.test"), "[]");
    // answer_query takes and returns raw messages, so the caller's id 0x5151 has to come back in
    // the reply.
    auto query = test::query_bytes("example.test", {kTypeAAAA}, 0x5151);
    auto raw = run_async([&](auto) { return server_->answer_query(query); });
    ASSERT_TRUE(raw.ok()) << raw.error().one_line();
    auto m = parse_message(*raw).value();
    EXPECT_EQ(m.id, 0x5151);
    EXPECT_EQ(std::get<ip::address_v6>(m.answers.at(0).data).to_string(), "2001:db8::1");
}

TEST_F(DohServerTest, StatusesRedirectsEmptyBodiesAndSlowPeersFail) {
    EXPECT_EQ(lookup("unavailable.test"), "DoH server returned error: 503 Service Unavailable");
    EXPECT_EQ(lookup("moved.test"), "DoH request redirected, which is not allowed");
    // The status is 200 here, so the HTTP side passes and the failure comes from parsing zero
    // bytes as a DNS message.
    EXPECT_EQ(lookup("empty.test"), "message shorter than its header");
    // The peer sleeps five seconds before it would answer, so the client has to give up sooner
    // than that.
    EXPECT_EQ(lookup("slow.test"), "HTTP request timeout");
}

// The peer stalls after its first bytes: waiting for the rest would end in the time-out instead.
TEST_F(DohServerTest, AnswersLongerThanADnsMessageAreRefusedAtOnce) {
    // "huge" declares 65536 bytes, one more than allowed, so its header is enough to refuse it.
    // "stream" declares no length, so the bytes must be counted as they arrive: chunks of 16384
    // pass the limit with the fourth. "longest" has 2 + 65533 = 65535 bytes, just within the
    // limit, and fails only because its zeroed flags lack the response bit.
    struct Case {
        const char* name;
        const char* out;
    } cases[] = {
        {"huge.test", "HTTP response body exceeds the limit of 65535 bytes"},
        {"stream.test", "HTTP response body exceeds the limit of 65535 bytes"},
        {"longest.test", "DNS answer that is no response"},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup(c.name), c.out) << c.name;
}

// A connection whose target name fails to resolve says it was the DNS server that failed.
TEST_F(DohServerTest, AFailureForATargetOrAHostNamesTheServer) {
    // No server is named for the target, so the error must find the name 'doh' by itself.
    const std::optional<std::string> by_default;
    auto resolve = [&](const proxy::TargetAddr& target) {
        return run_async([&](auto) { return dns::resolve_target(target, by_default); });
    };
    auto failed = resolve(proxy::TargetAddr::domain("unavailable.test", 443).value());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().one_line(), "DNS server 'doh': DoH server returned error: 503 Service Unavailable");
    // The port is carried through resolution unchanged, here 1.
    auto fine = resolve(proxy::TargetAddr::domain("example.test", 1).value());
    ASSERT_TRUE(fine.ok()) << fine.error().one_line();
    EXPECT_EQ(fine->to_string(), "192.0.2.1:1");
    // Here the server is named explicitly and the lookup goes through lookup_host; the error gets
    // the same prefix.
    const std::optional<std::string> doh = "doh";
    auto host = run_async([&](auto) { return lookup_host("moved.test", doh, loop_); });
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error().one_line(), "DNS server 'doh': DoH request redirected, which is not allowed");
}

// What the server sends goes on to clients as their answer: it must be one to their query.
TEST_F(DohServerTest, AnswersThatDoNotAnswerTheQueryFail) {
    // Each fault is tried through lookup and through answer_query, since both must refuse it. For
    // "junk", the first question name starts at offset 12, which is i = 10: 381 % 256 = 125 =
    // 0x7d, whose top two bits give label type 0x40. "otherid" turns the id 0x5151 into 0x5051.
    for (auto [name, fault] : {std::pair<const char*, const char*>{"junk.test", "unsupported label type 0x40"},
                               {"echo.test", "DNS answer that is no response"},
                               {"otherid.test", "DNS answer with another id"},
                               {"elsewhere.test", "DNS answer to another question"}}) {
        EXPECT_EQ(lookup(name), fault) << name;
        auto query = test::query_bytes(name, {kTypeA}, 0x5151);
        auto raw = run_async([&](auto) { return server_->answer_query(query); });
        // "an answer" matches none of the faults, so a reply that is wrongly accepted shows up as
        // a plain mismatch.
        EXPECT_EQ(raw.ok() ? "an answer" : raw.error().one_line(), fault) << name;
    }
}

// 470 has no registered reason phrase; the number is still reported, with a placeholder for the
// words.
TEST(DohStatusError, NamesTheStatusWithItsReason) {
    EXPECT_EQ(doh_status_error(404).one_line(), "DoH server returned error: 404 Not Found");
    EXPECT_EQ(doh_status_error(503).one_line(), "DoH server returned error: 503 Service Unavailable");
    EXPECT_EQ(doh_status_error(470).one_line(), "DoH server returned error: 470 <unknown status code>");
}

}  // namespace
}  // namespace korvane::dns
