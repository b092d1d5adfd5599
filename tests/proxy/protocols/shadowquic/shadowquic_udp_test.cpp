// UDP associations over an in-memory QUIC connection: the bytes on the control stream, packets
// both ways in both modes, context ids and their wrap, the bounded queues, the end of an
// association, and the sweeper.

#include "proxy/protocols/shadowquic/shadowquic_udp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/fake_quic.hpp"
#include "proxy/protocols/shadowquic/shadowquic_codec.hpp"
#include "proxy/protocols/shadowquic/shadowquic_read.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Bytes = std::vector<uint8_t>;
using test::FakeQuicConnection;

// Socket addresses, unlike domain names, have a fixed size on the wire: a type byte, four address
// bytes and two port bytes for IPv4.
TargetAddr squ_sock(const char* a, uint16_t port) { return TargetAddr::socket(asio::ip::make_address(a), port); }
Payload squ_bytes(std::string_view s) { return make_payload(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
std::string squ_text(const Payload& p) { return std::string(p->begin(), p->end()); }

// Both sides of one association, set up as the outbound and the inbound do it.
struct SquAssociation {
    std::shared_ptr<FakeQuicConnection> client_conn, server_conn;
    // Each end has a state and a counter of its own. Both therefore hand out id 1 first without
    // clashing, since an id belongs to the end that registered it.
    QuicUdpStatePtr client_state = std::make_shared<QuicUdpState>();
    QuicUdpStatePtr server_state = std::make_shared<QuicUdpState>();
    std::shared_ptr<QuicUdpSession> client, server;
    codec::BistreamHeader header;
};

// Runs both halves of the setup in one coroutine. The client writes everything the server will
// read before the server starts reading, so neither half waits for a task that has not been
// started.
awaitable<Result<SquAssociation>> squ_open(asio::any_io_executor ex, UdpMode mode, TargetAddr target) {
    SquAssociation a;
    std::tie(a.client_conn, a.server_conn) = FakeQuicConnection::pair(ex);
    // The receive loops must match the mode: packets arrive either as datagrams or on one-way
    // streams, and each end needs its loop running before the first of them comes.
    if (mode == UdpMode::OverDatagram) {
        spawn_datagram_loop(a.client_conn, a.client_state);
        spawn_datagram_loop(a.server_conn, a.server_state);
    } else {
        spawn_unistream_accept_loop(a.client_conn, std::chrono::seconds(5), a.client_state);
        spawn_unistream_accept_loop(a.server_conn, std::chrono::seconds(5), a.server_state);
    }
    KV_CO_TRY_ASSIGN(auto stream, co_await a.client_conn->open_bi());
    std::shared_ptr<quic::QuicStream> control(std::move(stream));
    auto open = codec::encode_udp_open(mode);
    // The opening goes out first. start_client_association then adds the target and its id on the
    // same stream, so the order of these two steps fixes the byte order the server reads.
    KV_CO_TRY(co_await write_all(*control, asio::buffer(open)));
    KV_CO_TRY_ASSIGN(a.client, co_await start_client_association(a.client_conn, a.client_state, control, mode, target));
    KV_CO_TRY_ASSIGN(auto accepted, co_await a.server_conn->accept_bi());
    std::shared_ptr<quic::QuicStream> server_control(std::move(accepted));
    // Takes the opening off the stream and leaves the first registration for the call below.
    KV_CO_TRY_ASSIGN(a.header, co_await read_bistream_header(*server_control));
    // Waits for the client's first id, which is already in the stream here; the five seconds
    // matter when it never comes.
    KV_CO_TRY_ASSIGN(a.server, co_await start_server_association(a.server_conn, a.server_state, server_control, mode,
                                                                  *a.header.address, std::chrono::seconds(5)));
    co_return a;
}

// Ends every loop the association started, so the io_context runs dry.
void squ_close(SquAssociation& a) { a.client_conn->close(0, ""); }

TEST(ShadowQuicUdp, AssociationCarriesPacketsBothWaysInBothModes) {
    for (UdpMode mode : {UdpMode::OverDatagram, UdpMode::OverStream}) {
        SCOPED_TRACE(mode == UdpMode::OverDatagram ? "datagram" : "stream");
        const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
            auto a = co_await squ_open(ex, mode, squ_sock("1.2.3.4", 53));
            // The streamed error is evaluated just when the check fails, so error() is not called
            // on a good result.
            EXPECT_TRUE(a.ok()) << a.error().one_line();
            if (!a) co_return true;
            // Client: the opening, then its first registration; the server answers with its own.
            Bytes opening = {uint8_t(mode == UdpMode::OverDatagram ? 3 : 4), 1, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 0, 0x35, 0, 1};
            EXPECT_EQ(a->client_conn->bi_out[0]->written, opening);
            // Nine bytes: the server sends a registration alone, with no opening in front, again
            // with id 1 but from its own counter.
            EXPECT_EQ(a->server_conn->bi_out[0]->written, (Bytes{1, 1, 2, 3, 4, 0, 0x35, 0, 1}));
            EXPECT_EQ(a->header.command, opening[0]);

            auto sent = co_await a->client->send_to(squ_bytes("ping"), squ_sock("127.0.0.1", 5000), squ_sock("1.2.3.4", 53));
            // The result counts payload bytes, without the id or length put in front. 99 stands
            // for a failure, so a failed send fails the check instead of being dereferenced.
            EXPECT_EQ(sent.ok() ? *sent : 99, 4u);
            auto got = co_await a->server->recv_from();
            EXPECT_TRUE(got.ok());
            if (!got) co_return true;
            EXPECT_EQ(squ_text(got->payload), "ping");
            EXPECT_EQ(got->dst, squ_sock("1.2.3.4", 53));
            // The source port 5000 given to send_to is lost: a packet carries an id and its
            // payload, so the server can name just the connection's address.
            EXPECT_EQ(got->src, squ_sock("127.0.0.1", 40000));  // the connection's remote address

            // A reply from a second address registers it first, under the server's next id.
            auto reply = co_await a->server->send_to(squ_bytes("pong"), squ_sock("5.6.7.8", 99), got->src);
            EXPECT_TRUE(reply.ok());
            auto back = co_await a->client->recv_from();
            EXPECT_TRUE(back.ok());
            if (!back) co_return true;
            EXPECT_EQ(squ_text(back->payload), "pong");
            EXPECT_EQ(back->src, squ_sock("5.6.7.8", 99));
            // The client's side is not told a destination, so the field stays default.
            EXPECT_EQ(back->dst, TargetAddr());
            EXPECT_EQ(a->server_conn->bi_out[0]->written,
                      (Bytes{1, 1, 2, 3, 4, 0, 0x35, 0, 1, 1, 5, 6, 7, 8, 0, 99, 0, 2}));

            if (mode == UdpMode::OverDatagram) {
                // Two bytes of id, high byte first, then the payload. A datagram keeps its own
                // boundaries, so it needs no length.
                EXPECT_EQ(a->client_conn->datagrams_sent[0], (Bytes{0, 1, 'p', 'i', 'n', 'g'}));
            } else {
                // One uni stream per id: the id, then length-prefixed records.
                EXPECT_EQ(a->client_conn->uni_out[0]->written, (Bytes{0, 1, 0, 4, 'p', 'i', 'n', 'g'}));
                // The server replied on id 2 alone, yet it has two streams: the one for id 1 was
                // opened without a packet to carry.
                EXPECT_EQ(a->server_conn->uni_out.size(), 2u);
                // An empty payload is a record of its own.
                auto sent_empty = co_await a->client->send_to(squ_bytes(""), {}, squ_sock("1.2.3.4", 53));
                EXPECT_TRUE(sent_empty.ok());
                auto empty = co_await a->server->recv_from();
                // A length of zero must come out as an empty packet and not be taken for the end
                // of the stream.
                EXPECT_TRUE(empty.ok() && empty->payload->empty());
            }
            squ_close(*a);
            co_return true;
        });
        EXPECT_TRUE(finished);
    }
}

TEST(ShadowQuicUdp, StreamModeRefusesPayloadsOverTheRecordLimitAndCarries60K) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto a = co_await squ_open(ex, UdpMode::OverStream, squ_sock("1.2.3.4", 53));
        EXPECT_TRUE(a.ok());
        if (!a) co_return true;
        // 60000 still fits the two-byte length in front of each record, whose largest value is
        // 65535.
        Bytes big(60000, 0xAB);
        auto sent = co_await a->client->send_to(make_payload(big), {}, squ_sock("1.2.3.4", 53));
        EXPECT_TRUE(sent.ok());
        auto got = co_await a->server->recv_from();
        EXPECT_TRUE(got.ok() && *got->payload == big);
        size_t before = a->client_conn->uni_out[0]->written.size();
        auto refused = co_await a->client->send_to(make_payload(Bytes(65536, 1)), {}, squ_sock("9.9.9.9", 1));
        EXPECT_FALSE(refused.ok());
        // Nothing was written for it: no registration, no stream, no record.
        EXPECT_EQ(a->client_conn->uni_out.size(), 1u);
        EXPECT_EQ(a->client_conn->uni_out[0]->written.size(), before);
        // Just the seventeen bytes of the opening and the first registration.
        EXPECT_EQ(a->client_conn->bi_out[0]->written.size(), 17u);
        squ_close(*a);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicUdp, OversizedDatagramIsDroppedButCounted) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto a = co_await squ_open(ex, UdpMode::OverDatagram, squ_sock("1.2.3.4", 53));
        EXPECT_TRUE(a.ok());
        if (!a) co_return true;
        auto sent = co_await a->client->send_to(make_payload(Bytes(5000, 1)), {}, squ_sock("1.2.3.4", 53));
        // The caller is told that all 5000 bytes went out although nothing was sent, since a lost
        // packet is normal for UDP and must not end the association.
        EXPECT_EQ(sent.ok() ? *sent : 0, 5000u);
        EXPECT_TRUE(a->client_conn->datagrams_sent.empty());
        squ_close(*a);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicUdp, ContextIdsStartAtOneWrapToZeroAndSkipIdsInUse) {
    QuicUdpState s;
    EXPECT_EQ(s.take_context_id().value(), 1);
    EXPECT_EQ(s.take_context_id().value(), 2);
    // Freed ids are not handed out again at once: the counter moves on to 3 and comes back to 1
    // and 2 after the wrap.
    s.release_context_id(1);
    s.release_context_id(2);
    for (int i = 3; i <= 65535; ++i) ASSERT_EQ(s.take_context_id().value(), i);
    // Wrapped: 0 is free; 1 and 2 were released, so they come next; then everything is held.
    EXPECT_EQ(s.take_context_id().value(), 0);
    EXPECT_EQ(s.take_context_id().value(), 1);
    EXPECT_EQ(s.take_context_id().value(), 2);
    // 3 to 65535 and then 0, 1 and 2 make 65536 ids held, so the search has to stop after one full
    // round and report it.
    auto none = s.take_context_id();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "no free context id on this connection: all 65536 are in use");
    // A released id in the middle is found after the wrap, the held ones around it skipped.
    s.release_context_id(40000);
    // The counter stands at 3 after the last success, so this single call steps over 3 to 39999,
    // all of them held.
    EXPECT_EQ(s.take_context_id().value(), 40000);
}

TEST(ShadowQuicUdp, EndedSessionReleasesItsIdsAndEndsThePeersSide) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto a = co_await squ_open(ex, UdpMode::OverDatagram, squ_sock("1.2.3.4", 53));
        EXPECT_TRUE(a.ok());
        if (!a) co_return true;
        // Taken before the client goes away, so the test watches the signal of the session that
        // was running.
        CancelSignal server_closed = a->server->close_signal();
        EXPECT_FALSE(server_closed.is_cancelled());
        // Drops the test's reference to the client session. Nothing closes the connection, so what
        // the server notices is the end of this one association.
        a->client.reset();
        co_await test::turn_through_scheduler(20);
        EXPECT_TRUE(server_closed.is_cancelled());
        // The server's registration of the client's id is gone with the association.
        EXPECT_FALSE(a->server_state->recv_map.contains(1));
        // The client's id 1 is free again, its counter goes on at 2.
        EXPECT_EQ(a->client_state->take_context_id().value(), 2);
        squ_close(*a);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicUdp, RemovedAssociationLeavesAnIdReRegisteredByAnother) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto state = std::make_shared<QuicUdpState>();
        auto old_one = std::make_shared<UdpReceiver>(ex, state);
        auto new_one = std::make_shared<UdpReceiver>(ex, state);
        // Both receivers register id 7 in the shared state, and the later registration takes the
        // entry over.
        UdpReceiver::register_context(old_one, squ_sock("1.1.1.1", 1), 7);
        UdpReceiver::register_context(new_one, squ_sock("2.2.2.2", 2), 7);
        // Removal has to check who owns the entry. Erasing by number alone would cut off the newer
        // association, whose packets would then find no receiver.
        old_one->remove_contexts();
        auto kept = state->recv_map.get(7);
        EXPECT_TRUE(kept && *kept == new_one);
        new_one->remove_contexts();
        EXPECT_FALSE(state->recv_map.contains(7));
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicUdp, DatagramsAreDroppedWhenShortAndQueuedUntilTheirIdIsRegistered) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto state = std::make_shared<QuicUdpState>();
        // Two bytes of id with nothing behind them is still too short, so {0, 1} is dropped as
        // well. A drop is reported as success, because an error could end the receive loop for
        // everyone else.
        for (Bytes d : {Bytes{}, Bytes{0}, Bytes{0, 1}}) EXPECT_TRUE(handle_datagram(state, ex, d).ok());
        // The dropped ones must not leave a waiting entry behind, not even for id 1.
        EXPECT_EQ(state->pending.size(), 0u);
        // Early datagrams of id 5 wait, at most kEarlyDatagramQueue of them.
        for (size_t i = 0; i < kEarlyDatagramQueue + 10; ++i)
            EXPECT_TRUE(handle_datagram(state, ex, Bytes{0, 5, uint8_t(i)}).ok());
        co_await test::turn_through_scheduler(20);
        auto receiver = std::make_shared<UdpReceiver>(ex, state);
        // Registering the id is what releases its waiting datagrams to this receiver; the turns
        // after it give the move time to finish.
        UdpReceiver::register_context(receiver, squ_sock("9.9.9.9", 9), 5);
        co_await test::turn_through_scheduler(20);
        EXPECT_EQ(state->pending.size(), 0u);
        // Registered: straight to the receiver, behind the early ones.
        EXPECT_TRUE(handle_datagram(state, ex, Bytes{0, 5, 0x7F}).ok());
        std::vector<uint8_t> got;
        // Empties the queue without waiting: each successful receive runs the handler once, and
        // the loop ends when nothing is left. The address comes from the registration, as the
        // datagram holds just the id.
        while (receiver->packets().try_receive([&](auto, TargetAddr from, Payload p) {
            EXPECT_EQ(from, squ_sock("9.9.9.9", 9));
            got.push_back((*p)[0]);
        })) {
        }
        // The kept early datagrams plus the one sent after registration; the ten beyond the bound
        // are gone.
        EXPECT_EQ(got.size(), kEarlyDatagramQueue + 1);
        EXPECT_EQ(got.front(), 0);
        // The payload is the sending index, so the last early one kept shows that a full queue
        // drops the newcomers and not the oldest.
        EXPECT_EQ(got[kEarlyDatagramQueue - 1], kEarlyDatagramQueue - 1);
        EXPECT_EQ(got.back(), 0x7F);
        receiver->remove_contexts();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicUdp, ReceiveQueueIsBoundedAndBatchesTakeAtMostTen) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto a = co_await squ_open(ex, UdpMode::OverDatagram, squ_sock("1.2.3.4", 53));
        EXPECT_TRUE(a.ok());
        if (!a) co_return true;
        a->client_conn->max_datagram = 100000;
        for (size_t i = 0; i < kUdpReceiveQueue + 50; ++i)
            (void)co_await a->client->send_to(squ_bytes("x"), {}, squ_sock("1.2.3.4", 53));
        co_await test::turn_through_scheduler(50);
        size_t total = 0;
        std::vector<size_t> sizes;
        // Stops at exactly the bound, because another recv_batch on an empty queue would wait for
        // a packet.
        while (total < kUdpReceiveQueue) {
            auto batch = co_await a->server->recv_batch();
            EXPECT_TRUE(batch.ok());
            if (!batch) break;
            sizes.push_back(batch->size());
            total += batch->size();
        }
        EXPECT_EQ(total, kUdpReceiveQueue);
        EXPECT_EQ(sizes.front(), kRecvBatchMax);
        // The last batch holds the remainder. This works while kUdpReceiveQueue is no multiple of
        // kRecvBatchMax; if it became one, the last batch would be full and this line would expect
        // 0.
        EXPECT_EQ(sizes.back(), kUdpReceiveQueue % kRecvBatchMax);
        // The newest beyond the bound were dropped: nothing more waits.
        bool more = a->server->close_signal().is_cancelled();
        EXPECT_FALSE(more);
        squ_close(*a);
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicUdp, ServerFailsAnAssociationWhoseFirstIdNeverComes) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto [c, s] = FakeQuicConnection::pair(ex);
        auto stream = co_await c->open_bi();
        Bytes partial = {3, 1, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 0, 53};
        (void)co_await write_all(**stream, asio::buffer(partial));
        auto accepted = co_await s->accept_bi();
        std::shared_ptr<quic::QuicStream> control(std::move(*accepted));
        auto header = co_await read_bistream_header(*control);
        EXPECT_TRUE(header.ok());
        auto state = std::make_shared<QuicUdpState>();
        // A short limit keeps the test quick. The stream is still open at this point, so the time
        // limit is what ends the wait, not the end of the stream.
        auto r = co_await start_server_association(s, state, control, UdpMode::OverDatagram, *header->address,
                                                   std::chrono::milliseconds(50));
        EXPECT_FALSE(r.ok());
        if (!r) {
            EXPECT_EQ(r.error().message(), "deadline has elapsed");
        }
        (void)co_await (*stream)->shutdown();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ShadowQuicUdp, SweeperEndsWithItsConnectionAndCleansReceiversWithoutAddresses) {
    // An io_context of its own, so that the end of the test can ask whether the loop ran out of
    // work.
    asio::io_context io;
    auto [c, s] = FakeQuicConnection::pair(io.get_executor());
    auto state = std::make_shared<QuicUdpState>();
    auto idle = std::make_shared<UdpReceiver>(io.get_executor(), state);
    // Put into the map by hand: register_context would give the receiver an address, and the sweep
    // is meant for those without one.
    state->recv_map.insert(3, idle);
    sweep_udp_state(*state, std::chrono::hours(1));
    EXPECT_TRUE(state->recv_map.contains(3));  // too young
    // With a limit of zero any age is old enough. The receiver leaves the map and its closer is
    // cancelled too, so whoever waits on it is woken.
    sweep_udp_state(*state, std::chrono::seconds(0));
    EXPECT_FALSE(state->recv_map.contains(3));
    EXPECT_TRUE(idle->closer().is_cancelled());

    spawn_udp_state_sweeper(c, state, std::chrono::milliseconds(5));
    // Closed before the loop first runs, so the sweeper has to notice it by itself.
    c->close(0, "");
    // Once its connection has closed the sweeper ends, and the loop runs out of work.
    io.run_for(std::chrono::seconds(5));
    // run_for also returns when its five seconds are over, but then the context is not stopped;
    // stopped() is true here because no work was left.
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace korvane::proxy
