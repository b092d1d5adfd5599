// The Shadowsocks outbound: its settings, the lazy client stream over an in-memory transport,
// and a UDP session against a loopback socket playing the server.

#include "proxy/protocols/shadowsocks/shadowsocks_outbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "proxy/protocols/shadowsocks/packet_window.hpp"
#include "proxy/protocols/shadowsocks/udp_codec.hpp"
#include "proxy/protocols/shadowsocks/ss_test_peer.hpp"
#include "utils/clock.hpp"

namespace korvane::proxy {
namespace ss_outbound_test {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

// Drives the Shadowsocks client from outside: the outbound is built from settings, its handshake
// or UDP session runs inside test::run_async, and the helpers in test::ss play the peer, decoding
// what the client sent and encoding answers. TCP cases wrap either a MemoryStream, which supplies
// fixed bytes and records writes, or GreetingServer, which builds its answer from the client's own
// request. UDP cases use a loopback socket that must receive a client datagram first, because
// replies need the client's endpoint and session id. The UDP coroutines throw on failure and hand
// their results back for checking after run_async returns.
TargetAddr tcp_target() { return TargetAddr::socket(ip::make_address("1.2.3.4"), 443); }

// A valid base configuration that tests then adjust. udp_mod carries the cipher name, and nullopt
// leaves the choice to the outbound. The password is plain text, which does for the methods that
// derive a key; the 2022 methods need a Base64 key, so their tests replace it.
config::OutboundConfig ss_cfg(std::optional<std::string> method) {
    config::OutboundConfig c;
    c.type = "shadowsocks";
    c.address = "127.0.0.1";
    c.port = 8388;
    c.password = "secret";
    c.udp_mod = std::move(method);
    return c;
}

std::shared_ptr<ShadowsocksOutbound> ss_make(const config::OutboundConfig& c) {
    OutboundRegistry registry;
    auto made = ShadowsocksOutbound::create("ss", c, registry);
    EXPECT_TRUE(made.ok()) << made.error().one_line();
    return std::dynamic_pointer_cast<ShadowsocksOutbound>(made.value());
}

TEST(ShadowsocksOutbound, SettingsAndTheirMessages) {
    OutboundRegistry registry;
    struct Case {
        void (*edit)(config::OutboundConfig&);
        const char* error;
    } cases[] = {
        {[](config::OutboundConfig& c) { c.address.reset(); }, "shadowsocks outbound 'x' requires address"},
        {[](config::OutboundConfig& c) { c.port.reset(); }, "shadowsocks outbound 'x' requires port"},
        {[](config::OutboundConfig& c) { c.password.reset(); }, "shadowsocks outbound 'x' requires password"},
        {[](config::OutboundConfig& c) { c.address = ""; }, "Empty hostname in address: :8388"},
    };
    // Each case damages one setting of a fresh configuration. A missing address and an empty one
    // fail differently: the empty one passes the presence check and is refused once joined with
    // the port, hence ":8388" in the message.
    for (const auto& c : cases) {
        auto cfg = ss_cfg(std::nullopt);
        c.edit(cfg);
        auto made = ShadowsocksOutbound::create("x", cfg, registry);
        ASSERT_FALSE(made.ok()) << c.error;
        EXPECT_EQ(made.error().one_line(), c.error);
    }
    auto out = ss_make(ss_cfg(std::nullopt));
    EXPECT_EQ(out->cipher(), "chacha20-ietf-poly1305");
    EXPECT_EQ(out->protocol(), "shadowsocks");
    EXPECT_EQ(out->connect_timeout(), std::chrono::seconds(30));
    EXPECT_EQ(out->server().to_string(), "127.0.0.1:8388");
}

TEST(ShadowsocksOutbound, AnUnknownMethodBuildsButFailsEveryConnection) {
    // The name differs from a known method only in case, which is enough to be unknown. create
    // still succeeds; the config error is kept until a connection is tried, and both the TCP and
    // the UDP path return it with the same prefix.
    auto out = ss_make(ss_cfg("AES-128-GCM"));
    auto r = test::run_async([&](auto) -> asio::awaitable<Result<ProxyStream>> {
        co_return co_await out->handshake(std::make_unique<test::MemoryStream>(Bytes{}), tcp_target());
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "ss config: unsupported cipher");
    auto u = test::run_async([&](auto) -> asio::awaitable<Result<std::shared_ptr<UdpSession>>> {
        co_return co_await out->connect_udp(tcp_target());
    });
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().one_line(), "ss config: unsupported cipher");
}

TEST(ShadowsocksOutbound, HandshakeSendsNothingAndTheFirstWriteNamesTheTargetAsText) {
    auto out = ss_make(ss_cfg("aes-128-gcm"));
    auto cfg = out->server_config().value();
    struct Case {
        TargetAddr target;
        const char* host;
    } cases[] = {
        {tcp_target(), "1.2.3.4"},
        {TargetAddr::socket(ip::make_address("2001:db8::1"), 80), "2001:db8::1"},
        {TargetAddr::domain("example.org", 8080).value(), "example.org"},
    };
    for (const auto& c : cases) {
        auto [before, after] = test::run_async([&](auto) -> asio::awaitable<std::pair<Bytes, Bytes>> {
            auto mem = std::make_unique<test::MemoryStream>(Bytes{});
            // handshake takes ownership of the stream, so this pointer is the way to look at its
            // written bytes afterwards. It stays valid while s, which owns the stream, lives in
            // this coroutine.
            auto* raw = mem.get();
            auto s = co_await out->handshake(std::move(mem), c.target);
            // A copy taken before the first write; it must be empty, as the header waits for data
            // to travel with.
            Bytes before = raw->written;
            std::string data = "GET / HTTP/1.1\r\n\r\n";
            (void)co_await write_all(**s, asio::buffer(data));
            co_return std::pair{before, raw->written};
        });
        EXPECT_TRUE(before.empty());
        auto req = test::ss::read_request(cfg, after);
        ASSERT_TRUE(req.ok()) << req.error().one_line();
        EXPECT_EQ(req->target, TargetAddr::domain(c.host, c.target.port()).value());
        EXPECT_EQ(std::string(req->payload.begin(), req->payload.end()), "GET / HTTP/1.1\r\n\r\n");
    }
}

// A server that speaks first: it answers once it holds the client's header, and keeps each
// write the client made apart.
class GreetingServer final : public AsyncStream {
public:
    GreetingServer(ss::ServerConfig cfg, std::string greeting) : cfg_(std::move(cfg)), greeting_(std::move(greeting)) {}

    // The answer is built once, on the first read after a write, and then handed out in pieces no
    // larger than the caller's buffer. It uses the request's salt, so the client's header has to
    // be readable from the writes joined together; a request that cannot be read comes back as the
    // read's error. Once all bytes are out, n is 0 and the reader sees the end.
    asio::awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        if (!answer_) {
            if (writes.empty()) {
                read_before_header = true;
                co_return size_t{0};  // it has heard nothing, so it closes
            }
            Bytes all;
            for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
            auto req = test::ss::read_request(cfg_, all);
            if (!req) co_return req.error();
            answer_ = test::ss::make_response(cfg_, req->salt, Bytes(greeting_.begin(), greeting_.end()), 0x3FFF,
                                              now_unix_secs());
        }
        size_t n = std::min(buf.size(), answer_->size() - pos_);
        std::memcpy(buf.data(), answer_->data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    asio::awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        auto* p = static_cast<const uint8_t*>(buf.data());
        // One entry per call, so the test can tell a header and payload sent together from two
        // separate writes.
        writes.emplace_back(p, p + buf.size());
        co_return buf.size();
    }
    asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    asio::awaitable<Result<void>> shutdown() override {
        shut_down = true;
        co_return Result<void>{};
    }

    std::vector<Bytes> writes;
    bool read_before_header = false;
    bool shut_down = false;

private:
    ss::ServerConfig cfg_;
    std::string greeting_;
    std::optional<Bytes> answer_;
    size_t pos_ = 0;
};

// A read waits for the client's first write, which takes the header along in one write; a
// client that does not write within the delay (it waits for the server's greeting) has the
// header sent alone, and one that ends at once sends it as well before its end.
TEST(ShadowsocksOutbound, TheHeaderGoesWithTheFirstWriteOrAloneWhenTheServerSpeaksFirst) {
    enum class Client { writes_at_once, waits_for_greeting, ends_at_once };
    struct Case {
        Client client;
        std::string payload;  // what the header's write carries
    } cases[] = {
        {Client::writes_at_once, "EHLO client\r\n"},
        {Client::waits_for_greeting, ""},
        {Client::ends_at_once, ""},
    };
    const std::string greeting = "220 mail.example ESMTP\r\n";
    for (const char* method : {"aes-128-gcm", "2022-blake3-aes-128-gcm"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} client {}", method, static_cast<int>(c.client)));
            auto cfg = test::ss::test_config(method);
            auto owned = std::make_unique<GreetingServer>(cfg, greeting);
            // The stream s made below takes the server over and outlives the checks, so this
            // pointer remains usable after the move.
            auto* server = owned.get();
            // Only the client that waits sees the delay pass; for the others it would be a fault.
            auto delay = c.client == Client::waits_for_greeting ? kLoneHeaderDelay : std::chrono::milliseconds(60000);
            ProxyStream s = make_shadowsocks_stream(std::move(owned), cfg, tcp_target(), &now_unix_secs, delay);
            std::optional<Result<size_t>> got;
            std::array<char, 128> buf{};
            asio::cancellation_signal stop_reader;
            std::exception_ptr reader_failure;
            // The reader runs as a coroutine of its own so that it can wait while this one writes
            // or shuts down. It refers to got, buf and s, which are declared outside the lambda
            // because the reader may still be running when the lambda returns.
            const bool finished = test::run_async([&](auto ex) -> asio::awaitable<bool> {
                // The completion handler only stores an exception; it is rethrown below in the
                // test body, where gtest can report it.
                asio::co_spawn(
                    ex, [&]() -> asio::awaitable<void> { got.emplace(co_await s->read_some(asio::buffer(buf))); },
                    asio::bind_cancellation_slot(stop_reader.slot(), [&](std::exception_ptr e) { reader_failure = e; }));
                co_await asio::post(ex, asio::use_awaitable);  // the read is waiting now
                // Nothing more to do on this side: the reader is left waiting until
                // kLoneHeaderDelay passes and the header goes out by itself.
                if (c.client == Client::waits_for_greeting) co_return true;
                if (c.client == Client::writes_at_once)
                    EXPECT_TRUE(co_await write_all(*s, asio::buffer(c.payload)));
                else
                    EXPECT_TRUE(co_await s->shutdown());
                // The write wakes the read at once: it has no need of the delay.
                for (int turn = 0; turn < 100 && !got; ++turn) co_await asio::post(ex, asio::use_awaitable);
                // After 100 turns the reader counts as stuck. Cancelling it avoids waiting out the
                // 60 seconds, and the test then fails for want of a good result.
                if (!got) stop_reader.emit(asio::cancellation_type::terminal);
                co_return true;
            });
            EXPECT_TRUE(finished);
            if (reader_failure) std::rethrow_exception(reader_failure);
            EXPECT_FALSE(server->read_before_header);
            ASSERT_TRUE(got && *got) << (got ? got->error().one_line() : "the read did not end");
            EXPECT_EQ(std::string(buf.data(), **got), greeting);
            // One write means the header was neither sent ahead of the payload nor repeated when
            // the delay or the shutdown came.
            ASSERT_EQ(server->writes.size(), 1u);
            auto req = test::ss::read_request(cfg, server->writes[0]);
            ASSERT_TRUE(req.ok()) << req.error().one_line();
            EXPECT_EQ(req->target, tcp_target());
            EXPECT_EQ(std::string(req->payload.begin(), req->payload.end()), c.payload);
            // The payload lies in the first chunk as a whole, 13 bytes for the EHLO line and 0
            // when the header goes alone.
            EXPECT_EQ(req->first_chunk, c.payload.size());
            if (cfg.method->kind == ss::MethodKind::Aead2022 && c.payload.empty()) {
                EXPECT_GT(req->padding, 0u);
            }
            EXPECT_EQ(server->shut_down, c.client == Client::ends_at_once);
        }
    }
}

TEST(ShadowsocksOutbound, StreamReadsTheServersAnswerAndTellsACutOne) {
    auto cfg = test::ss::test_config("aes-256-gcm");
    Bytes answer(100000, 'a');
    for (bool cut : {false, true}) {
        auto wire = test::ss::make_response(cfg, {}, answer, 0x3FFF, 0);
        // Five bytes are fewer than the 16-byte tag, so the last chunk is all but complete yet
        // cannot be verified.
        if (cut) wire.resize(wire.size() - 5);
        auto [got, error] = test::run_async([&](auto) -> asio::awaitable<std::pair<Bytes, std::optional<Error>>> {
            auto s = make_shadowsocks_stream(std::make_unique<test::MemoryStream>(wire, 3000), cfg, tcp_target(),
                                             &now_unix_secs);
            Bytes got;
            std::array<uint8_t, 1024> buf;
            // A plain end is 0 and a broken one is an error, so the loop can be left in two ways.
            // With a 1024-byte buffer the 100000 bytes take at least 98 reads.
            for (;;) {
                auto n = co_await s->read_some(asio::buffer(buf));
                if (!n) co_return std::pair{got, std::optional<Error>(n.error())};
                if (*n == 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + *n);
            }
            co_return std::pair{got, std::optional<Error>()};
        });
        if (!cut) {
            EXPECT_FALSE(error) << error->one_line();
            EXPECT_EQ(got, answer);
        } else {
            ASSERT_TRUE(error);
            // The cut must not look like a normal end, or a shortened answer would pass as
            // complete.
            EXPECT_TRUE(error->is(ErrorKind::end_of_stream)) << error->one_line();
        }
    }
}

// What the two sides saw, gathered in the coroutine for checking afterwards. A send that failed is
// recorded as 0 in send_results.
struct UdpSeen {
    std::vector<test::ss::ParsedDatagram> sent;
    std::vector<size_t> send_results;
    std::vector<UdpPacket> replies;
};

// A loopback socket plays the server: it reads two datagrams, then answers with a damaged one,
// one from a named source and one from an IP source.
asio::awaitable<UdpSeen> udp_round(std::shared_ptr<ShadowsocksOutbound> out, asio::io_context::executor_type ex,
                                   ip::udp::socket& server) {
    UdpSeen seen;
    auto cfg = out->server_config().value();
    auto session = co_await out->connect_udp(tcp_target());
    // Thrown because gtest's ASSERT macros use a plain return, which a coroutine does not allow.
    if (!session) throw std::runtime_error(session.error().one_line());
    auto dst = TargetAddr::socket(ip::make_address("10.1.2.3"), 53);
    uint64_t sid = 0;
    ip::udp::endpoint client;
    for (int i = 0; i < 2; ++i) {
        Bytes p(100 + i, uint8_t('p' + i));
        auto n = co_await (*session)->send_to(make_payload(p), TargetAddr(), dst);
        seen.send_results.push_back(n ? *n : 0);
        Bytes d(65535);
        size_t got = co_await server.async_receive_from(asio::buffer(d), client, asio::use_awaitable);
        d.resize(got);
        auto parsed = test::ss::read_datagram(cfg, d);
        if (!parsed) throw std::runtime_error(parsed.error().one_line());
        // Replies have to carry the client's own session id, which is first learned here.
        sid = parsed->session_id;
        seen.sent.push_back(*parsed);
    }
    Bytes reply(20, 'r');
    auto bad = test::ss::make_datagram(cfg, sid, dst, reply, now_unix_secs());
    bad[bad.size() - 1] ^= 1;
    auto named = test::ss::make_datagram(cfg, sid, TargetAddr::domain("dns.test", 53).value(), reply, now_unix_secs());
    auto from_ip = test::ss::make_datagram(cfg, sid, dst, reply, now_unix_secs(), 1);
    // The datagrams to be dropped go first, so recv_from has to pass over them without an error
    // before it can return the named one. For 2022 that includes one made for the wrong client
    // session, sid + 1.
    std::vector<Bytes> replies = {bad};
    if (cfg.method->kind == ss::MethodKind::Aead2022)
        replies.push_back(test::ss::make_datagram(cfg, sid + 1, dst, reply, now_unix_secs(), 2));
    replies.push_back(named);
    replies.push_back(from_ip);
    for (const auto& d : replies) co_await server.async_send_to(asio::buffer(d), client, asio::use_awaitable);
    for (int i = 0; i < 2; ++i) {
        auto p = co_await (*session)->recv_from();
        if (!p) throw std::runtime_error(p.error().one_line());
        seen.replies.push_back(*p);
    }
    co_return seen;
}

TEST(ShadowsocksOutbound, UdpSessionIdsRepliesAndDroppedDatagrams) {
    for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-ietf-poly1305", "aes-256-gcm"}) {
        SCOPED_TRACE(method);
        auto seen = test::run_async([&](auto ex) -> asio::awaitable<UdpSeen> {
            // Port 0 lets the system choose a free port, and the configuration then takes the
            // number from the bound socket.
            ip::udp::socket server(ex, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
            auto cfg = ss_cfg(method);
            cfg.port = server.local_endpoint().port();
            // A 2022 method takes only a Base64 key of its own length: 16 bytes when the name
            // contains 128, 32 bytes otherwise. For aes-256-gcm the plain password stays.
            if (std::string_view(method).starts_with("2022"))
                cfg.password = std::string_view(method).find("128") != std::string_view::npos
                                   ? "AAECAwQFBgcICQoLDA0ODw=="
                                   : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
            co_return co_await udp_round(ss_make(cfg), ex, server);
        });
        ASSERT_EQ(seen.sent.size(), 2u);
        EXPECT_EQ(seen.send_results, (std::vector<size_t>{100, 101}));
        EXPECT_EQ(seen.sent[0].target, TargetAddr::domain("10.1.2.3", 53).value());
        EXPECT_EQ(seen.sent[1].payload, Bytes(101, 'q'));
        if (std::string_view(method).starts_with("2022")) {
            EXPECT_EQ(seen.sent[0].session_id, seen.sent[1].session_id);
            EXPECT_EQ(seen.sent[0].packet_id, 0u);
            EXPECT_EQ(seen.sent[1].packet_id, 1u);
        }
        ASSERT_EQ(seen.replies.size(), 2u);
        // The damaged datagram and, for 2022, the one of another session were dropped.
        EXPECT_EQ(seen.replies[0].src, TargetAddr());
        // A reply whose source is a host name has no IP to report, so the unspecified address
        // stands in; the IP source of the next reply is kept as it is.
        EXPECT_EQ(seen.replies[0].src.to_string(), "0.0.0.0:0");
        EXPECT_EQ(seen.replies[1].src, TargetAddr::socket(ip::make_address("10.1.2.3"), 53));
        EXPECT_EQ(seen.replies[1].dst, TargetAddr());
        EXPECT_EQ(*seen.replies[1].payload, Bytes(20, 'r'));
    }
}

// The server's datagrams of a 2022 session pass once each: a repeat or one that fell out of the
// window is dropped, one that comes late within the window is delivered, and a new server
// session (a restarted server) has a window of its own.
TEST(ShadowsocksOutbound, Udp2022RepliesPassOnceEach) {
    constexpr uint64_t W = ss::PacketWindow::kSize;
    constexpr uint64_t kServer = 0xfeedfacecafebeef;
    struct Sent {
        uint64_t session, packet;
        const char* payload;
    };
    // Traced for the first session: 5 and 3 are new. 5 + W moves the window so that 6 is its
    // lowest id, which makes 3 and 4 too old, while 4 + W is one behind the newest and still new.
    // Session 0x1234 may use 5 again because it has its own window, and 6 + W shows that the old
    // session's window survives the switch.
    const std::vector<Sent> sent = {
        {kServer, 5, "a"},          {kServer, 5, "a again"},   {kServer, 3, "b, late"},
        {kServer, 5 + W, "c"},      {kServer, 3, "b again"},   {kServer, 4, "d, too old"},
        {kServer, 4 + W, "e, late"}, {0x1234, 5, "f, restarted"}, {kServer, 6 + W, "g"},
    };
    const std::vector<std::string> want = {"a", "b, late", "c", "e, late", "f, restarted", "g"};
    for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-ietf-poly1305"}) {
        SCOPED_TRACE(method);
        auto got = test::run_async([&](auto ex) -> asio::awaitable<std::vector<std::string>> {
            ip::udp::socket server(ex, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
            auto c = ss_cfg(method);
            c.port = server.local_endpoint().port();
            c.password = std::string_view(method).find("128") != std::string_view::npos
                             ? "AAECAwQFBgcICQoLDA0ODw=="
                             : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
            auto out = ss_make(c);
            auto cfg = out->server_config().value();
            auto session = co_await out->connect_udp(tcp_target());
            if (!session) throw std::runtime_error(session.error().one_line());
            auto dst = TargetAddr::socket(ip::make_address("10.1.2.3"), 53);
            // The client has to speak first: the server learns the endpoint and the session id
            // from this datagram. Its content does not matter.
            Payload first = make_payload(Bytes(1, 'q'));
            (void)co_await (*session)->send_to(std::move(first), TargetAddr(), dst);
            Bytes d(65535);
            ip::udp::endpoint client;
            d.resize(co_await server.async_receive_from(asio::buffer(d), client, asio::use_awaitable));
            auto parsed = test::ss::read_datagram(cfg, d);
            if (!parsed) throw std::runtime_error(parsed.error().one_line());
            for (const auto& s : sent) {
                std::string_view p = s.payload;
                auto datagram = test::ss::make_datagram(cfg, parsed->session_id, dst, Bytes(p.begin(), p.end()),
                                                        now_unix_secs(), s.packet, s.session);
                co_await server.async_send_to(asio::buffer(datagram), client, asio::use_awaitable);
            }
            std::vector<std::string> got;
            // Reads just the six wanted payloads. The last one sent, "g", is wanted too, so a
            // repeat let through would push it out of the list and break the comparison.
            for (size_t i = 0; i < want.size(); ++i) {
                auto r = co_await (*session)->recv_from();
                if (!r) throw std::runtime_error(r.error().one_line());
                got.emplace_back(r->payload->begin(), r->payload->end());
            }
            co_return got;
        });
        EXPECT_EQ(got, want);
    }
}

}  // namespace ss_outbound_test
}  // namespace korvane::proxy
