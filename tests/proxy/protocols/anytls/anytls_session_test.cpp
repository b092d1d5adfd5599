// The client session against the server session over loopback TCP: streams, UDP over TCP, the
// end of a session, and what each side sends on the wire.

#include "proxy/protocols/anytls/anytls_server_session.hpp"
#include "proxy/protocols/anytls/anytls_outbound.hpp"
#include "proxy/protocols/anytls/anytls_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/task_end.hpp"
#include "proxy/timeout.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;
using Bytes = std::vector<uint8_t>;

// Both ends are built from this one hash, so authentication succeeds unless a test puts another
// hash in the preface itself.
const PasswordHash kAtsHash = password_hash("pw");
// Read sizes expected when one 25-byte Psh is read through a 10-byte buffer: two full reads, then
// the 5 bytes left over.
constexpr std::array<size_t, 3> kAtsReads = {10, 10, 5};

// No test connects to this address: the server handlers ignore the target they are given and echo,
// hold or drop the stream. It matters only as the value that is encoded, sent and compared.
TargetAddr ats_target(uint16_t port = 80) { return TargetAddr::socket(ip::make_address("127.0.0.1"), port); }

// Byte i is i * 31 + seed, cut to eight bits: seed 7 gives 7, 38, 69 and so on. The sequence
// repeats after 256 bytes, and a different seed gives a different first byte, so tests use the
// seed to tell streams apart.
Bytes ats_pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// A read of 0 is the peer's orderly end and yields what was gathered. An error yields the error
// alone and discards the bytes read before it, so a caller that gets bytes back knows the stream
// ended properly.
awaitable<Result<Bytes>> ats_read_all(AsyncStream& s) {
    Bytes out;
    std::array<uint8_t, 1500> buf;
    for (;;) {
        auto r = co_await s.read_some(asio::buffer(buf));
        if (!r) co_return std::move(r).error();
        if (*r == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + *r);
    }
}

// Owns the stream for as long as the coroutine runs. A read end or a read error leads to the
// shutdown, which is what lets the client's ats_read_all finish; after a failed write there is
// nobody left to tell, so it returns without one.
awaitable<void> ats_echo(ProxyStream s) {
    std::array<uint8_t, 1024> buf;
    for (;;) {
        auto r = co_await s->read_some(asio::buffer(buf));
        if (!r || *r == 0) break;
        if (!co_await write_all(*s, asio::buffer(buf.data(), *r))) co_return;
    }
    (void)co_await s->shutdown();
}

// Answers every datagram from the address it was sent to.
awaitable<void> ats_udp_echo(std::shared_ptr<UdpSession> s) {
    for (;;) {
        auto p = co_await s->recv_from();
        if (!p) co_return;
        // The addresses are swapped on purpose: the datagram's destination becomes the reply's
        // source. A datagram for port 54 thus comes back with port 54 as its source, which the UDP
        // test checks.
        if (!co_await s->send_to(p->payload, p->dst, p->src)) co_return;
    }
}

// What the server side of a test does with accepted streams. Handlers and session coroutines keep
// a reference to it, so it has to outlive them; most tests therefore declare it outside run_async.
struct AtsServer {
    std::vector<ProxyStream> held;  // streams a test keeps open
    // Looked at before `drop`. While it is set, streams are appended to `held` in the order they
    // were accepted and nothing reads them, so held[0] is the first stream opened.
    bool hold = false;
    // The handler returns without taking the stream, so the stream is destroyed there and then.
    bool drop = false;
    std::optional<Result<void>> ended;
};

AnytlsStreamHandlers ats_handlers(AtsServer& server, asio::any_io_executor ex) {
    AnytlsStreamHandlers h;
    // The stream arrives by value, so the handler decides its life: moved into `held`, moved into
    // an echo coroutine, or destroyed when the handler returns.
    h.tcp = [&server, ex](ProxyStream s, TargetAddr) {
        if (server.hold) {
            server.held.push_back(std::move(s));
        } else if (!server.drop) {
            asio::co_spawn(ex, ats_echo(std::move(s)), test::FailOnThrow{"echo"});
        }
    };
    h.udp = [ex](std::shared_ptr<UdpSession> s, TargetAddr) { asio::co_spawn(ex, ats_udp_echo(std::move(s)), test::FailOnThrow{"UDP echo"}); };
    return h;
}

// A client session and a server session on the two ends of a loopback connection.
awaitable<AnytlsSessionPtr> ats_pair(AtsServer& server, std::shared_ptr<TcpStream>* server_side = nullptr,
                                     AnytlsSession::IdleHook hook = nullptr) {
    // Sets up the usual pair: the server session is spawned because it runs until the connection
    // ends, while the client's handshake is awaited so that the caller gets a session ready to
    // open streams.
    auto ex = co_await asio::this_coro::executor;
    auto [c, s] = co_await test::tcp_pair();
    auto server_stream = std::make_shared<TcpStream>(std::move(s));
    // Gives the test a second owner of the server's socket, through which it can cut the
    // connection from outside the server session.
    if (server_side) *server_side = server_stream;
    asio::co_spawn(
        ex,
        [&server, server_stream, ex]() -> awaitable<void> {
            auto r = co_await anytls_server_session(server_stream, AnytlsServerParams{SocketAddr{}, kAtsHash},
                                                    ats_handlers(server, ex));
            server.ended = std::move(r);
        },
        test::FailOnThrow{"server session"});
    auto session = co_await establish_anytls_session(std::make_shared<TcpStream>(std::move(c)), 0, kAtsHash,
                                                     PaddingScheme::default_scheme(), std::move(hook));
    co_return std::move(session).value();
}

TEST(AnytlsSession, StreamsEchoThroughTheServerSession) {
    AtsServer server;
    // Follows one stream through its life: upload, own shutdown, reading the echo to its end, then
    // use after the end. Nothing reads the echo until the upload is over, so bytes that come back
    // early have to wait in the session or the sockets.
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        auto session = co_await ats_pair(server);
        auto data = ats_pattern(300 * 1024, 7);
        {
            // The inner block destroys the stream before the session is examined; the stream count
            // of zero below depends on that.
            AnytlsClientStream stream(session, session->open_stream(ats_target()).value());
            // Writes of any size: each takes at most one frame.
            size_t off = 0;
            while (off < data.size()) {
                // Offers up to 100000 bytes but goes on by what was really taken. For 307200 bytes
                // that means at least four writes, as three of 100000 leave 7200; more are needed
                // when the frame limit cuts a write short.
                auto n = co_await stream.write_some(asio::buffer(data.data() + off, std::min<size_t>(100000, data.size() - off)));
                EXPECT_TRUE(n.ok());
                EXPECT_LE(*n, kMaxFrameData);
                off += *n;
            }
            auto empty = co_await stream.write_some(asio::buffer(data.data(), 0));  // an empty Psh is no end
            EXPECT_TRUE(empty.ok());
            (void)co_await stream.shutdown();
            auto back = co_await ats_read_all(stream);
            EXPECT_TRUE(back.ok());
            EXPECT_EQ(back.value(), data);
            // The end of a stream stays: a read after it gives 0 again instead of waiting or
            // failing.
            auto again = co_await stream.read_some(asio::buffer(data.data(), 10));
            EXPECT_EQ(again.value(), 0u);
            // The stream's own shutdown closed its writing side, so a late write is refused with
            // an error rather than sent after the Fin.
            auto late = co_await stream.write_some(asio::buffer(data.data(), 1));
            EXPECT_EQ(late.error().message(), "stream already closed");
        }
        EXPECT_EQ(session->stream_count(), 0u);
        // The version is the server's to announce, so it is looked at after a full round trip and
        // not right after the handshake.
        EXPECT_EQ(session->server_version(), 2);
        session->close();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(AnytlsSession, HundredParallelStreamsOnOneSession) {
    AtsServer server;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto session = co_await ats_pair(server);
        // `done` counts streams that finished, `good` those that got their own bytes back. Waiting
        // on `done` lets a corrupted stream show up as a wrong `good` count instead of a timeout.
        int done = 0, good = 0;
        for (int i = 0; i < 100; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> awaitable<void> {
                    // Session and counters are captured by reference and live in the outer
                    // coroutine, which waits for the streams before it returns; only the index is
                    // copied, since the loop goes on changing it.
                    AnytlsClientStream stream(session, session->open_stream(ats_target()).value());
                    // Length and first byte both depend on the index: stream 5 sends 20005 bytes
                    // beginning with 5. Bytes delivered to the wrong stream therefore cannot
                    // compare equal.
                    auto data = ats_pattern(20000 + i, static_cast<uint8_t>(i));
                    (void)co_await write_all(stream, asio::buffer(data));
                    (void)co_await stream.shutdown();
                    auto back = co_await ats_read_all(stream);
                    if (back && back.value() == data) ++good;
                    // The stream is destroyed right after this, with no suspension in between, so
                    // the stream count can be checked as soon as `done` reaches 100.
                    ++done;
                },
                test::FailOnThrow{"stream"});
        }
        co_await test::eventually([&] { return done >= 100; }, std::chrono::milliseconds(10000));
        EXPECT_EQ(good, 100);
        EXPECT_EQ(session->stream_count(), 0u);
        session->close();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(AnytlsSession, UdpOverTcpInBothModes) {
    AtsServer server;
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        auto session = co_await ats_pair(server);
        // The outbound's form: every datagram with its own address.
        auto magic = TargetAddr::domain(std::string(UOT_V2_MAGIC_DOMAIN), 53).value();
        auto opened = session->open_stream(magic).value();
        // The request has to be the first Psh of the stream, ahead of the datagrams. It is queued
        // before `opened` is moved into the UDP session, because the stream id is read from it
        // here.
        EXPECT_TRUE(session->queue_frame(AnytlsFrame::with(AnytlsCommand::Psh, opened.stream_id, encode_uot_request(ats_target(53)))));
        AnytlsOutboundUdpSession udp(session, std::move(opened));
        // Three destinations share one stream. Payload sizes differ as well, 1053, 1054 and 1055
        // bytes, so a mistake in splitting the stream into datagrams would show.
        for (uint16_t port : {53, 54, 55}) {
            auto payload = make_payload(ats_pattern(1000 + port, 1));
            auto sent = co_await udp.send_to(payload, TargetAddr(), ats_target(port));
            EXPECT_EQ(sent.value(), payload->size());
            auto reply = co_await udp.recv_from();
            EXPECT_TRUE(reply.ok());
            EXPECT_EQ(reply->src, ats_target(port));
            EXPECT_EQ(*reply->payload, *payload);
        }
        // A frame's length field has two bytes, so 65535 is its limit. 65530 bytes of payload
        // leave 5, too few for an IPv4 address, a port and the datagram's own length. The send
        // must fail rather than be cut short.
        auto huge = co_await udp.send_to(make_payload(Bytes(65530, 0)), TargetAddr(), ats_target(53));
        EXPECT_FALSE(huge.ok());

        // Connect mode, as other clients send it: length and payload only, the first packet in
        // the request's frame.
        auto raw = session->open_stream(magic).value();
        // The last five bytes are the first packet, a two-byte length of 3 and the text. The same
        // five bytes are expected back, with no address in front of them.
        Bytes request = {1, 1, 127, 0, 0, 1, 0, 99, 0, 3, 'a', 'b', 'c'};
        EXPECT_TRUE(session->queue_frame(AnytlsFrame::with(AnytlsCommand::Psh, raw.stream_id, request)));
        // Reads the stream's queue directly, below any UDP wrapper, so that the exact bytes the
        // server sent can be compared. The result has two layers: an error, or an optional message
        // that is empty when there is none.
        auto msg = co_await raw.receiver->pop();
        EXPECT_TRUE(msg.ok() && msg->has_value());
        EXPECT_EQ(Bytes((*msg)->data.begin(), (*msg)->data.end()), (Bytes{0, 3, 'a', 'b', 'c'}));
        // No wrapper object owns this stream, so the test itself has to send the Fin and give the
        // id back to the session.
        session->queue_frame(AnytlsFrame::control(AnytlsCommand::Fin, raw.stream_id));
        session->release_stream(raw.stream_id);
        session->close();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// Each UDP association has an end of its own: the relay fires an association's close signal when
// it is done, and that must end neither the session nor the associations beside or after it.
TEST(AnytlsSession, AUdpAssociationEndsOnlyItsOwnStream) {
    AtsServer server;
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        auto session = co_await ats_pair(server);
        auto magic = TargetAddr::domain(std::string(UOT_V2_MAGIC_DOMAIN), 53).value();
        // Opens an association the way the outbound does: stream, then request, then the UDP
        // session that takes the stream over. Each call gives an association with a stream of its
        // own on the same session.
        auto open_udp = [&]() {
            auto opened = session->open_stream(magic).value();
            EXPECT_TRUE(session->queue_frame(
                AnytlsFrame::with(AnytlsCommand::Psh, opened.stream_id, encode_uot_request(ats_target(53)))));
            return std::make_shared<AnytlsOutboundUdpSession>(session, std::move(opened));
        };
        // One datagram out and one back. The seed differs from call to call, so a reply belonging
        // to another association would not match.
        auto echoes = [](UdpSession& udp, uint8_t seed) -> awaitable<bool> {
            auto payload = make_payload(ats_pattern(100, seed));
            if (!co_await udp.send_to(payload, TargetAddr(), ats_target(53))) co_return false;
            // The limit turns an association that has gone silent into a failed check instead of a
            // test that hangs. Hence the three steps below: no timeout, no receive error, and the
            // same payload.
            auto reply = co_await with_timeout(udp.recv_from(), std::chrono::seconds(5));
            co_return reply && *reply && *(*reply)->payload == *payload;
        };
        auto first = open_udp();
        auto beside = open_udp();
        EXPECT_TRUE(co_await echoes(*first, 1));
        // Cancelled first and destroyed second, so that both ways in which an association ends are
        // seen to leave the session and its neighbour alone.
        first->close_signal().cancel();
        first.reset();
        EXPECT_FALSE(session->close_signal().is_cancelled());
        EXPECT_FALSE(session->closed());
        EXPECT_FALSE(beside->close_signal().is_cancelled());
        EXPECT_TRUE(co_await echoes(*beside, 2));
        // Opened after the first one has ended: a cancelled signal must not be handed on to
        // associations that come later.
        auto later = open_udp();
        EXPECT_FALSE(later->close_signal().is_cancelled());
        EXPECT_TRUE(co_await echoes(*later, 3));
        // The session's end is every association's end.
        session->close();
        // Checked straight after close() with no wait between, so the cancellation has to reach
        // the associations within that call.
        EXPECT_TRUE(beside->close_signal().is_cancelled());
        EXPECT_TRUE(later->close_signal().is_cancelled());
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(AnytlsSession, AServerThatGoesEndsEveryStreamWithAnError) {
    AtsServer server;
    server.hold = true;
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        std::shared_ptr<TcpStream> server_side;
        auto session = co_await ats_pair(server, &server_side);
        // Two streams on one session, to show that the loss of the connection reaches both and not
        // just the one that happens to be reading.
        AnytlsClientStream a(session, session->open_stream(ats_target()).value());
        AnytlsClientStream b(session, session->open_stream(ats_target()).value());
        const std::array<uint8_t, 1> one = {'x'};
        (void)co_await a.write_some(asio::buffer(one));
        (void)co_await b.write_some(asio::buffer(one));
        // The reset has to come after the server has accepted both streams; otherwise `held` could
        // be short and the server's half of the test would check less.
        co_await test::eventually([&] { return server.held.size() >= 2; }, std::chrono::milliseconds(2000));
        EXPECT_EQ(server.held.size(), 2u);
        // A reset and not an orderly close: the streams must see an error, because a read of 0
        // would tell them that their data was complete.
        server_side->close_with_reset();
        std::array<uint8_t, 16> buf;
        for (AnytlsClientStream* s : {&a, &b}) {
            auto r = co_await s->read_some(asio::buffer(buf));
            EXPECT_FALSE(r.ok());
            if (!r.ok()) {
                EXPECT_TRUE(r.error().is(ErrorKind::reset)) << r.error().one_line();
            }
        }
        EXPECT_TRUE(session->closed());
        EXPECT_TRUE(session->close_signal().is_cancelled());
        // Once the session has closed, writes on old streams and attempts to open new ones fail at
        // once, with nothing left to wait for.
        auto w = co_await a.write_some(asio::buffer(one));
        EXPECT_EQ(w.error().message(), "session closed");
        EXPECT_FALSE(session->open_stream(ats_target()).ok());
        // The server's streams learn it too: nothing of theirs was complete.
        for (auto& s : server.held) {
            // The one byte the client wrote may still be waiting here, so a read that gives 1 is
            // accepted. What must not appear is 0, which would pass the cut off as a proper end.
            auto r = co_await s->read_some(asio::buffer(buf));
            if (r.ok()) {
                EXPECT_NE(*r, 0u);
            }
        }
        // The streams go while the coroutine is still running, not later when `server` itself is
        // destroyed after run_async has returned.
        server.held.clear();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(AnytlsSession, AStreamTheRouterDropsStillSendsItsFin) {
    AtsServer server;
    server.drop = true;
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        auto session = co_await ats_pair(server);
        AnytlsClientStream s(session, session->open_stream(ats_target()).value());
        std::array<uint8_t, 8> buf;
        // The client sends no data of its own, so the read can only finish when the server ends
        // the stream. If destroying the dropped stream sent no Fin, this would run into the
        // timeout and `r` would be empty.
        auto r = co_await with_timeout(s.read_some(asio::buffer(buf)), std::chrono::seconds(5));
        EXPECT_TRUE(r.has_value());
        if (r) {
            EXPECT_EQ(r->value(), 0u);
        }
        session->close();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(AnytlsSession, IdleHookRunsWhenTheLastStreamGoes) {
    AtsServer server;
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        int idle = 0;
        // The hook keeps a reference to `idle`, so the counter is declared before the session and
        // stays alive until the session has been closed.
        auto session = co_await ats_pair(server, nullptr, [&](const AnytlsSessionPtr&) { ++idle; });
        {
            AnytlsClientStream a(session, session->open_stream(ats_target()).value());
            {
                AnytlsClientStream b(session, session->open_stream(ats_target()).value());
                // Ids count up from 1 in the order of opening, so the second stream has id 2. Raw
                // tests rely on this when they address stream 1 by number.
                EXPECT_EQ(b.stream_id(), 2u);
            }
            // The second stream has gone but the first is still open, so the hook must not have
            // run yet.
            EXPECT_EQ(idle, 0);
        }
        EXPECT_EQ(idle, 1);
        session->close();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// The raw side of a connection whose other end is a client session.
struct AtsRawPeer {
    std::shared_ptr<TcpStream> stream;
    // Built on the object that `stream` points to. As both members are pointers, neither object
    // moves when the peer itself is moved out of ats_raw_pair.
    std::unique_ptr<AnytlsFrameReader> reader{};
    // Gives frames exactly as they arrive, Waste included; a test that does not care about padding
    // has to skip those itself.
    awaitable<AnytlsFrame> next() {
        auto f = co_await reader->read_frame();
        EXPECT_TRUE(f.ok());
        co_return std::move(f).value();
    }
    awaitable<void> send(AnytlsFrame f) { (void)co_await write_frame(*stream, f); }
};

// Connects a real client session to a bare socket, so a test can see and forge single frames. On
// return the peer stands at the first frame the client will send.
awaitable<std::pair<AnytlsSessionPtr, AtsRawPeer>> ats_raw_pair() {
    auto [c, s] = co_await test::tcp_pair();
    AtsRawPeer peer{std::make_shared<TcpStream>(std::move(s))};
    peer.reader = std::make_unique<AnytlsFrameReader>(*peer.stream);
    // Finishes before the peer has read a byte, so establishing a session must not wait for an
    // answer from the server. The sequence number 3 is what the log checks look for.
    auto session = co_await establish_anytls_session(std::make_shared<TcpStream>(std::move(c)), 3, kAtsHash,
                                                     PaddingScheme::default_scheme(), nullptr);
    // The preface is 34 fixed bytes followed by 30 bytes of padding under the default scheme. Both
    // parts have to be taken off the stream here, or the frame reader would take them for frame
    // headers.
    Bytes preface(34);
    (void)co_await peer.reader->read_exact(preface);
    Bytes padding(30);
    (void)co_await peer.reader->read_exact(padding);
    co_return std::pair{std::move(session).value(), std::move(peer)};
}

TEST(AnytlsSession, ClientHandlesEachServerFrame) {
    // Created before the session exists and read after it has ended, so that everything logged in
    // between is captured.
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        auto raw = co_await ats_raw_pair();
        AnytlsSessionPtr session = raw.first;
        AtsRawPeer& peer = raw.second;
        AnytlsClientStream s(session, session->open_stream(ats_target()).value());
        // Settings, Syn and the target leave together as packet 1.
        AnytlsFrame settings = co_await peer.next();
        AnytlsFrame syn = co_await peer.next();
        AnytlsFrame target = co_await peer.next();
        EXPECT_EQ(settings.cmd, AnytlsCommand::Settings);
        EXPECT_EQ(syn.cmd, AnytlsCommand::Syn);
        EXPECT_EQ(parse_syn_target(target.bytes()).value(), ats_target());
        // The request carries id 7 while the answer is expected with id 0: the client does not
        // copy the id back.
        co_await peer.send(AnytlsFrame::control(AnytlsCommand::HeartRequest, 7));
        // Filler may follow the opening packet, so Waste frames are passed over until the real
        // answer comes.
        AnytlsFrame f = co_await peer.next();
        while (f.cmd == AnytlsCommand::Waste) f = co_await peer.next();
        EXPECT_EQ(f.cmd, AnytlsCommand::HeartResponse);
        EXPECT_EQ(f.stream_id, 0u);
        // Sent in one go, and the order is the test: a refusal, an empty Psh, a Psh for a stream
        // that does not exist, then 25 bytes of data. The last one proves that none of the others
        // ended the stream or the session.
        std::vector<AnytlsFrame> frames = {
            AnytlsFrame::with_text(AnytlsCommand::ServerSettings, 0, "v=2\n"),
            AnytlsFrame::with_text(AnytlsCommand::SynAck, 1, "refused here"),
            AnytlsFrame::with(AnytlsCommand::Psh, 1, Bytes{}),
            AnytlsFrame::with(AnytlsCommand::Psh, 99, Bytes{1}),
            AnytlsFrame::with(AnytlsCommand::Psh, 1, ats_pattern(25, 0)),
        };
        for (auto& frame : frames) co_await peer.send(frame);
        std::array<uint8_t, 10> buf;
        // The text in the SynAck makes it a refusal. It is reported by a single read; the reads
        // that follow still get the data queued behind it.
        auto refused = co_await s.read_some(asio::buffer(buf));
        EXPECT_TRUE(!refused.ok() && refused.error().is(ErrorKind::refused));
        // The first size is 10 and not 0, so the empty Psh was not taken for an end, and the byte
        // sent to stream 99 did not land here.
        for (size_t want : kAtsReads) {
            auto got = co_await s.read_some(asio::buffer(buf));
            EXPECT_EQ(got.value(), want);
        }
        // A scheme that cannot be parsed is logged and passed over. The session has to survive it,
        // as the alert sent after it must still be received.
        AnytlsFrame update = AnytlsFrame::with_text(AnytlsCommand::UpdatePaddingScheme, 0, "stop=x");
        // The server's text is data: it neither ends the log line nor starts a forged one.
        AnytlsFrame alert_frame =
            AnytlsFrame::with_text(AnytlsCommand::Alert, 0, "go away\nERROR src/x.cpp:1: forged\x1b[0m");
        co_await peer.send(update);
        co_await peer.send(alert_frame);
        auto alert = co_await s.read_some(asio::buffer(buf));
        EXPECT_FALSE(alert.ok());
        if (!alert.ok()) {
            // The error keeps the server's text byte for byte, line break and escape character
            // included; escaping is done only for the log, which is checked further down.
            EXPECT_EQ(alert.error().message(), "server alert: go away\nERROR src/x.cpp:1: forged\x1b[0m");
        }
        EXPECT_TRUE(session->closed());
        co_return true;
    });
    EXPECT_TRUE(finished);
    // In the log the line break has become a backslash and an n, so the whole alert stays on one
    // line. The count of 1 also shows that it is not reported twice.
    EXPECT_EQ(logs.count("Anytls session 3 received alert: go away\\nERROR src/x.cpp:1: forged\\x1b[0m"), 1u);
    for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("ERROR src/x.cpp")) << line;
    EXPECT_EQ(logs.count("Anytls session 3 invalid padding scheme: invalid stop value"), 1u);
}

// Frames queued together still leave as the padding scheme says: each of the first packets is
// padded on its own, so a short frame is followed by a Waste frame, and once the padding has
// stopped the frames follow one another as they are.
TEST(AnytlsSession, FramesQueuedTogetherArePaddedOnePacketEach) {
    auto [sequence, order] = test::run_async([&](auto) -> awaitable<std::pair<std::string, Bytes>> {
        auto raw = co_await ats_raw_pair();
        AnytlsSessionPtr session = raw.first;
        AtsRawPeer& peer = raw.second;
        AnytlsClientStream s(session, session->open_stream(ats_target()).value());
        // Written before the write loop has run: one batch with the stream's opening frames.
        for (uint8_t i = 0; i < 10; ++i) {
            // Ten equal bytes that name the write, so the first byte of a frame is enough to tell
            // which write it came from.
            const std::array<uint8_t, 10> data = {i, i, i, i, i, i, i, i, i, i};
            auto n = co_await s.write_some(asio::buffer(data));
            EXPECT_EQ(n.value(), data.size());
        }
        // The opening frames share packet 1 and have to come first, with no filler between them.
        for (auto cmd : {AnytlsCommand::Settings, AnytlsCommand::Syn, AnytlsCommand::Psh}) {
            AnytlsFrame f = co_await peer.next();
            EXPECT_EQ(f.cmd, cmd);
        }
        std::string seq;
        Bytes firsts;
        // Stops at the tenth data frame, so Waste counts only where it stands before that frame.
        while (firsts.size() < 10) {
            AnytlsFrame f = co_await peer.next();
            if (f.cmd == AnytlsCommand::Waste) {
                seq += 'W';
            } else {
                EXPECT_EQ(f.cmd, AnytlsCommand::Psh);
                EXPECT_EQ(f.size(), 10u);
                seq += 'D';
                // An empty frame has no first byte to read; 0xff stands in for it and cannot be
                // mistaken for one of the values 0 to 9.
                firsts.push_back(f.size() > 0 ? f.bytes()[0] : 0xff);
            }
        }
        session->fail(Error("test over"));
        co_return std::pair{seq, firsts};
    });
    // Packet 1 (Settings, Syn, target) may or may not have needed filler; packets 2 to 7 are one
    // short frame each, padded; from packet 8 on, stop.
    if (sequence.starts_with('W')) sequence.erase(0, 1);
    // Six DW pairs are packets 2 to 7, each a short frame with its filler. The four D after them
    // are packets 8 to 11, past the stop: ten data frames in all. If queued frames were merged
    // into one packet, the pairs would be missing.
    EXPECT_EQ(sequence, "DWDWDWDWDWDWDDDD");
    EXPECT_EQ(order, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A connection cut inside a frame reaches each open stream as the read loop's own error, its
// cause kept, as a reset: the stream's reader may report the whole of it.
TEST(AnytlsSession, AStreamReadsTheErrorThatEndedItsSessionWithItsCauses) {
    auto error = test::run_async([&](auto) -> awaitable<Result<size_t>> {
        auto raw = co_await ats_raw_pair();
        AnytlsClientStream s(raw.first, raw.first->open_stream(ats_target()).value());
        // The command and two of the four id bytes, after which the connection ends. The read loop
        // thus fails inside the stream id, and the expected message names that very field.
        const Bytes cut = {static_cast<uint8_t>(AnytlsCommand::Psh), 0, 0};  // the stream id ends early
        (void)co_await write_all(*raw.second.stream, asio::buffer(cut));
        (void)co_await raw.second.stream->shutdown();
        std::array<uint8_t, 8> buf;
        auto r = co_await s.read_some(asio::buffer(buf));
        co_return r;
    });
    // Stops the test here if the read succeeded, since the lines below take the error out of the
    // result.
    ASSERT_FALSE(error.ok());
    EXPECT_TRUE(error.error().is(ErrorKind::reset));
    EXPECT_EQ(error.error().message(), "read frame stream_id");
    // The message says what was being read and the cause says why it failed. They are kept apart,
    // so the end of the connection must not be folded into the message.
    EXPECT_EQ(error.error().causes(), std::vector<std::string>{std::string(kUnexpectedEof)});
}

TEST(AnytlsSession, ServerRefusesBadPrefacesAndFirstFrames) {
    struct Case {
        Bytes wire;
        // How long the server waits for the preface. The cases that fail on content get plenty;
        // the one that stays incomplete gets 50 ms to keep the test short.
        std::chrono::milliseconds limit;
        std::string error;
        Bytes answer;  // what the client gets back
    };
    auto good = build_preface(kAtsHash, 3);
    auto psh_first = good;
    // A bare frame header for an empty Psh: command, four bytes of stream id, two of length. It
    // follows a correct preface, so authentication passes and the first frame is what gets
    // refused.
    for (uint8_t b : Bytes{2, 0, 0, 0, 1, 0, 0}) psh_first.push_back(b);
    std::string text = "expected cmdSettings, got cmd=Psh";
    // The answer expected on the wire, built by hand rather than with the frame code. The text has
    // 33 characters, so its length fits in the last header byte and the one before stays 0.
    Bytes alert = {5, 0, 0, 0, 0, 0, static_cast<uint8_t>(text.size())};
    alert.insert(alert.end(), text.begin(), text.end());
    // The client gets an answer only after it has authenticated: a wrong password and an
    // incomplete preface end the connection with nothing sent. In the third case ten bytes are too
    // few for a preface and no more follow, so only the limit can end the wait; its message says
    // 30s whatever limit was passed.
    Case cases[] = {
        {build_preface(password_hash("wrong"), 0), std::chrono::seconds(5), "auth failed: password mismatch", {}},
        {psh_first, std::chrono::seconds(5), text, alert},
        {Bytes(10, 0), std::chrono::milliseconds(50), "no authentication preface within 30s of the TLS handshake", {}},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        auto [error, answer] = test::run_async([&](auto ex) -> awaitable<std::pair<std::string, Bytes>> {
            auto sockets = co_await test::tcp_pair();
            auto client = std::make_shared<TcpStream>(std::move(sockets.first));
            auto& sv = sockets.second;
            (void)co_await write_all(*client, asio::buffer(c.wire));
            AtsServer server;
            // Awaited in place, since the client's bytes are already on their way and the session
            // is expected to fail by itself.
            auto r = co_await anytls_server_session(std::make_shared<TcpStream>(std::move(sv)),
                                                    AnytlsServerParams{SocketAddr{}, kAtsHash, c.limit},
                                                    ats_handlers(server, ex));
            // Returns only once the connection has ended, so it also checks that the server lets
            // go of a client it has refused.
            auto back = co_await ats_read_all(*client);
            // A reset or an end: either way nothing came back.
            co_return std::pair{r.ok() ? std::string() : r.error().message(), back.ok() ? back.value() : Bytes{}};
        });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(answer, c.answer) << c.error;
    }
}

// A client that stops reading holds the server's streams back: what they write waits for the
// connection instead of piling up in memory.
TEST(AnytlsSession, AClientThatStopsReadingHoldsTheStreamsBack) {
    AtsServer server;
    server.hold = true;
    auto [held_back, sent] = test::run_async([&](auto ex) -> awaitable<std::pair<bool, size_t>> {
        auto sockets = co_await test::tcp_pair();
        auto client = std::make_shared<TcpStream>(std::move(sockets.first));
        // The client's side is written out by hand so that nothing reads this socket afterwards; a
        // real client session would go on taking frames from it.
        Bytes wire = build_preface(kAtsHash, 0);
        // Settings has to come before Syn: the server answers another first frame with an alert
        // and ends the session.
        append_frame(wire, AnytlsFrame::with_text(AnytlsCommand::Settings, 0, "v=2\n"));
        append_frame(wire, AnytlsFrame::control(AnytlsCommand::Syn, 1));
        Bytes addr = {1, 127, 0, 0, 1, 0, 80};
        append_frame(wire, AnytlsFrame::with(AnytlsCommand::Psh, 1, addr));
        (void)co_await write_all(*client, asio::buffer(wire));
        asio::co_spawn(
            ex,
            [&server, sv = std::make_shared<TcpStream>(std::move(sockets.second)), ex]() -> awaitable<void> {
                (void)co_await anytls_server_session(sv, AnytlsServerParams{SocketAddr{}, kAtsHash}, ats_handlers(server, ex));
            },
            test::FailOnThrow{"server session"});
        co_await test::eventually([&] { return !server.held.empty(); }, std::chrono::milliseconds(1000));
        // Without a stream there is nothing to write to, and front() on an empty vector is not
        // allowed. Giving false makes the check after the run fail.
        if (server.held.empty()) co_return std::pair{false, size_t{0}};
        // 64 MiB is far more than the write backlog and both socket buffers together.
        auto chunk = ats_pattern(kMaxFrameData, 1);
        // Lives outside the writing coroutine, so the count of bytes accepted is still there when
        // the timeout abandons that coroutine halfway.
        size_t total = 0;
        auto writes = [&]() -> awaitable<int> {
            for (int i = 0; i < 1024; ++i) {
                auto n = co_await server.held.front()->write_some(asio::buffer(chunk));
                if (!n) break;
                total += *n;
            }
            co_return 0;
        };
        // Here the timeout is the success: an empty result means a write was still waiting after
        // 500 ms. A result with a value means that all writes went through, or that one failed.
        auto finished = co_await with_timeout(writes(), std::chrono::milliseconds(500));
        co_return std::pair{!finished.has_value(), total};
    });
    EXPECT_TRUE(held_back) << sent;
    // Half of what the loop offers. It tells a real hold-back from a loop that was merely too slow
    // to finish in time.
    EXPECT_LT(sent, 32u * 1024 * 1024);
}

// The same on the client: a server that stops reading holds back what its streams upload.
TEST(AnytlsSession, AServerThatStopsReadingHoldsTheUploadsBack) {
    auto [held_back, sent] = test::run_async([&](auto) -> awaitable<std::pair<bool, size_t>> {
        auto sockets = co_await test::tcp_pair();
        // Never read, but it has to be kept: without an owner the socket would close, and the
        // uploads would fail instead of waiting.
        auto quiet_server = std::make_shared<TcpStream>(std::move(sockets.second));
        auto session = co_await establish_anytls_session(std::make_shared<TcpStream>(std::move(sockets.first)), 0,
                                                         kAtsHash, PaddingScheme::default_scheme(), nullptr);
        if (!session) co_return std::pair{false, size_t{0}};
        AnytlsClientStream stream(*session, (*session)->open_stream(ats_target()).value());
        auto chunk = ats_pattern(kMaxFrameData, 2);
        size_t total = 0;
        auto writes = [&]() -> awaitable<int> {
            for (int i = 0; i < 1024; ++i) {
                auto n = co_await stream.write_some(asio::buffer(chunk));
                if (!n) break;
                total += *n;
            }
            co_return 0;
        };
        // As in the server's test, no value means the upload is still blocked, which is the result
        // wanted.
        auto finished = co_await with_timeout(writes(), std::chrono::milliseconds(500));
        (*session)->fail(Error("test over"));
        co_return std::pair{!finished.has_value(), total};
    });
    EXPECT_TRUE(held_back) << sent;
    EXPECT_LT(sent, 32u * 1024 * 1024);
}

// Psh frames of one stream from a raw peer: `total` bytes of a repeated pattern, whole frames only.
struct AtsPusher {
    // Payload bytes of frames written in full; a frame that is stuck halfway is not counted.
    // Headers are left out, so the figure compares directly with what the reader gets.
    size_t sent = 0;
    // Means that the pusher has stopped, not that it succeeded: the completion handler sets it
    // after a write error too. Tests therefore compare `sent` with the total as well.
    bool done = false;
};

awaitable<void> ats_push(std::shared_ptr<TcpStream> out, uint32_t stream_id, size_t total, AtsPusher& p) {
    auto chunk = ats_pattern(kMaxFrameData, 7);
    while (p.sent < total) {
        // The last frame carries only the remainder. Frames before it hold the whole chunk, and
        // each begins again at the chunk's first byte, which is what ats_read_pushed counts on.
        size_t n = std::min(chunk.size(), total - p.sent);
        Bytes frame;
        append_frame(frame, AnytlsFrame::with(AnytlsCommand::Psh, stream_id, std::span(chunk).first(n)));
        if (!co_await write_all(*out, asio::buffer(frame))) co_return;
        p.sent += n;
    }
}

void ats_start_push(asio::any_io_executor ex, std::shared_ptr<TcpStream> out, uint32_t stream_id, size_t total,
                    AtsPusher& p) {
    // The pusher's state is held by reference here and in the coroutine, so it has to stay alive
    // until `done` is set.
    asio::co_spawn(ex, ats_push(std::move(out), stream_id, total, p), [&p](std::exception_ptr) { p.done = true; });
}

awaitable<void> ats_pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Until the pusher has finished, or made no progress for a while: held back by flow control.
awaitable<void> ats_wait_stalled(const AtsPusher& p) {
    size_t before = p.sent;
    // At most 300 rounds of 100 ms, about 30 seconds. A single round in which `sent` does not
    // change counts as stalled, so on return either the push has stopped, it is blocked, or the
    // time is up.
    for (int i = 0; i < 300 && !p.done; ++i) {
        co_await ats_pause(std::chrono::milliseconds(100));
        if (p.sent == before) co_return;
        before = p.sent;
    }
}

// Reads `total` bytes and checks them against the pusher's pattern; gives the count that matched.
awaitable<size_t> ats_read_pushed(AsyncStream& in, size_t total) {
    // Size and seed must be those of ats_push, or the comparison fails from the first byte.
    auto chunk = ats_pattern(kMaxFrameData, 7);
    Bytes buf(kMaxFrameData);
    size_t got = 0;
    while (got < total) {
        auto r = co_await in.read_some(asio::buffer(buf));
        if (!r || *r == 0) break;
        // Position `got` lies at got modulo the chunk size within the pattern, however the reads
        // are cut. The first wrong byte ends the check, so a count below `total` is the offset of
        // the first fault or of an early end.
        for (size_t i = 0; i < *r; ++i, ++got)
            if (buf[i] != chunk[got % chunk.size()]) co_return got;
    }
    co_return got;
}

// Must be more than the session and the sockets can hold together; with less the pusher would
// finish without being held back, and the stall check would mean nothing.
constexpr size_t kAtsFlood = 64 * 1024 * 1024;
// Far above the read budget and the socket buffers of both ends; far below the flood.
constexpr size_t kAtsFloodBound = 32 * 1024 * 1024;

// A target that does not read holds the client back: the server session stops reading its
// connection once its streams hold the read budget, and reads on as they drain. A stream the
// router drops gives its share back at once.
TEST(AnytlsSession, AServerStreamThatIsNotReadHoldsTheClientBack) {
    AtsServer server;
    server.hold = true;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto sockets = co_await test::tcp_pair();
        auto client = std::make_shared<TcpStream>(std::move(sockets.first));
        auto sv = std::make_shared<TcpStream>(std::move(sockets.second));
        // Set by the completion handler below. The handler refers to this local, so the test waits
        // for the session to end before it returns.
        bool session_done = false;
        asio::co_spawn(ex, anytls_server_session(sv, AnytlsServerParams{SocketAddr{}, kAtsHash}, ats_handlers(server, ex)),
                       [&](std::exception_ptr, Result<void>) { session_done = true; });
        Bytes wire = build_preface(kAtsHash, 0);
        append_frame(wire, AnytlsFrame::with_text(AnytlsCommand::Settings, 0, "v=2\n"));
        Bytes addr = {1, 127, 0, 0, 1, 0, 80};
        // Two streams from the start, because the second part needs a fresh one after the first
        // has been flooded and drained.
        for (uint32_t id : {1, 2}) {
            append_frame(wire, AnytlsFrame::control(AnytlsCommand::Syn, id));
            append_frame(wire, AnytlsFrame::with(AnytlsCommand::Psh, id, addr));
        }
        (void)co_await write_all(*client, asio::buffer(wire));
        co_await test::eventually([&] { return server.held.size() >= 2; }, std::chrono::milliseconds(2000));
        EXPECT_EQ(server.held.size(), 2u);
        // held[0] is used below, so going on with fewer streams could read past the end of the
        // vector. The failed check above has already recorded the fault.
        if (server.held.size() < 2) co_return true;

        AtsPusher flood;
        ats_start_push(ex, client, 1, kAtsFlood, flood);
        co_await ats_wait_stalled(flood);
        EXPECT_FALSE(flood.done);
        EXPECT_LT(flood.sent, kAtsFloodBound);
        // Once the target reads, every byte arrives, in order.
        EXPECT_EQ(co_await ats_read_pushed(*server.held[0], kAtsFlood), kAtsFlood);
        // The last bytes can reach the reader before the pusher's final write has resumed, so
        // `done` may lag a little behind the data.
        co_await test::eventually([&] { return flood.done; }, std::chrono::milliseconds(2000));
        EXPECT_TRUE(flood.done);
        EXPECT_EQ(flood.sent, kAtsFlood);

        // The second stream fills the budget, then the router drops it: what it held and what
        // still comes for it is let go, and the session reads on.
        AtsPusher dropped;
        ats_start_push(ex, client, 2, kAtsFlood, dropped);
        co_await ats_wait_stalled(dropped);
        EXPECT_FALSE(dropped.done);
        // Destroys both streams, the first of them already drained. The second goes while its
        // pusher is blocked, and nothing else in the test will free the budget it holds.
        server.held.clear();
        co_await test::eventually([&] { return dropped.done; }, std::chrono::milliseconds(10000));
        EXPECT_TRUE(dropped.done);
        // The full 64 MiB were accepted although nobody read that stream, so frames for a dropped
        // stream are taken off the connection and thrown away instead of blocking it.
        EXPECT_EQ(dropped.sent, kAtsFlood);
        // Ends the server session, which would otherwise go on waiting for frames from the client.
        client->close_with_reset();
        co_await test::eventually([&] { return session_done; }, std::chrono::milliseconds(2000));
        EXPECT_TRUE(session_done);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// The same on the client: a local client that does not read its stream holds the server back.
TEST(AnytlsSession, AClientStreamThatIsNotReadHoldsTheServerBack) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto [session, peer] = co_await ats_raw_pair();
        // Held by pointer so that each stream can be destroyed at a chosen moment: the second one
        // while it is full, which is the client's counterpart of the router dropping a stream.
        auto first = std::make_unique<AnytlsClientStream>(session, session->open_stream(ats_target()).value());
        auto second = std::make_unique<AnytlsClientStream>(session, session->open_stream(ats_target()).value());
        AtsPusher flood;
        // The peer never reads the client's opening frames. It can push at once, because the
        // client knows its own stream ids without any acknowledgement.
        ats_start_push(ex, peer.stream, first->stream_id(), kAtsFlood, flood);
        co_await ats_wait_stalled(flood);
        EXPECT_FALSE(flood.done);
        EXPECT_LT(flood.sent, kAtsFloodBound);
        EXPECT_EQ(co_await ats_read_pushed(*first, kAtsFlood), kAtsFlood);
        co_await test::eventually([&] { return flood.done; }, std::chrono::milliseconds(2000));
        EXPECT_TRUE(flood.done);

        AtsPusher dropped;
        ats_start_push(ex, peer.stream, second->stream_id(), kAtsFlood, dropped);
        co_await ats_wait_stalled(dropped);
        EXPECT_FALSE(dropped.done);
        // Must give back the budget held by the unread data; otherwise the read loop would stay
        // stopped and the pusher would not finish.
        second.reset();
        co_await test::eventually([&] { return dropped.done; }, std::chrono::milliseconds(10000));
        EXPECT_TRUE(dropped.done);
        EXPECT_EQ(dropped.sent, kAtsFlood);
        first.reset();
        session->fail(Error("test over"));
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(AnytlsPool, TakesTheNewestAndCleansTheLongestIdle) {
    using std::chrono::seconds;
    // These sessions have no connection. The pool tests need no more than a sequence number and a
    // closed state.
    auto session = [](uint64_t seq) { return std::make_shared<AnytlsSession>(seq, PaddingScheme::default_scheme()); };
    auto now = std::chrono::steady_clock::now();
    {
        AnytlsSessionPool pool;
        // Put in the order 3, 7, 5 with the same idle time, so taking 7 first shows that the
        // sequence number decides, not the order of the puts.
        for (uint64_t seq : {3, 7, 5}) pool.put({session(seq), now});
        EXPECT_EQ(pool.take()->seq(), 7u);
        EXPECT_EQ(pool.size(), 2u);
        auto closed = session(9);
        closed->close();
        pool.put({closed, now});
        EXPECT_EQ(pool.take(), nullptr);  // the newest has closed: dropped, the others stay
        EXPECT_EQ(pool.size(), 2u);
        EXPECT_EQ(pool.take()->seq(), 5u);
    }
    // The position in idle_secs is the session's sequence number. The table shows the rules
    // together: the longest idle go first, one session is always left, and a session idle for 60 s
    // stays where one idle for 61 s goes.
    struct Case {
        std::vector<int> idle_secs;
        std::vector<uint64_t> closed;  // by seq, which is the index
    } cases[] = {
        {{100, 90, 10}, {0, 1}},
        {{100, 70}, {0}},
        {{3600}, {}},
        {{60, 61}, {1}},
        {{60, 60}, {}},
    };
    for (const auto& c : cases) {
        AnytlsSessionPool pool;
        std::vector<AnytlsSessionPtr> all;
        for (size_t i = 0; i < c.idle_secs.size(); ++i) {
            // The second owner keeps a session alive after the pool has let it go, so its closed
            // state can still be read.
            all.push_back(session(i));
            pool.put({all.back(), now - seconds(c.idle_secs[i])});
        }
        // The last argument is how many sessions must be left. With idle times of 100 and 70 both
        // are over the limit, but closing the first leaves one, so the second stays and the result
        // is 1.
        EXPECT_EQ(pool.clean(now, AnytlsClient::kIdleLimit, 1), c.closed.size());
        std::vector<uint64_t> closed;
        for (auto& s : all)
            if (s->closed()) closed.push_back(s->seq());
        EXPECT_EQ(closed, c.closed) << c.idle_secs.size();
        // A session that was cleaned must also have left the pool, and one that is still open must
        // still be in it.
        EXPECT_EQ(pool.size(), all.size() - closed.size());
    }
}

}  // namespace
}  // namespace korvane::proxy
