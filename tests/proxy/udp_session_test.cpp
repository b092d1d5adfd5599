/*
 * Exercises the batch methods a UDP session inherits, using a fake that records sends, and then
 * the channel-backed session that is created together with its sender. Payloads go in through
 * try_send and come out of recv_from or recv_batch as packets carrying the flow's two addresses;
 * answers go the other way, through send_to into the reply session. Dropping the sender ends the
 * flow, but what was queued before is still delivered. The scenarios run inside test::run_async,
 * and a test that expects the run to end would hang if something were left waiting.
 */
#include "proxy/udp_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// value() is taken without a check, so the text must be a valid address with a port.
TargetAddr addr(const char* text) { return TargetAddr::parse(text).value(); }
Payload bytes(std::string_view s) { return make_payload({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
std::string text(const Payload& p) { return std::string(p->begin(), p->end()); }

// Records sends; the send of `fail_on` fails. Receives hand out one fixed packet.
class RecordingSession final : public UdpSession {
public:
    awaitable<Result<size_t>> send_to(Payload p, const TargetAddr& src, const TargetAddr& dst) override {
        // Recorded before the failure check, so a failed send is in the list too; the batch test
        // counts on that.
        sent.push_back({src, dst, p});
        if (text(p) == fail_on) co_return Error("send failed");
        co_return p->size();
    }
    awaitable<Result<UdpPacket>> recv_from() override {
        // Ready at once on every call and without an end, so a batch of one comes from recv_batch
        // itself and not from a lack of packets.
        co_return UdpPacket{addr("1.1.1.1:1"), addr("2.2.2.2:2"), bytes("in")};
    }
    std::vector<UdpPacket> sent;
    // A payload that no test here sends, so sends succeed until a test sets another value.
    std::string fail_on = "\x01";
};

TEST(UdpSessionDefaults, SendBatchStopsAtTheFirstFailure) {
    RecordingSession s;
    // An empty batch succeeds with 0 and does not reach send_to.
    auto empty = test::run_async([&](auto) { return s.send_batch({}); });
    EXPECT_EQ(empty.value(), 0u);
    EXPECT_TRUE(s.sent.empty());

    s.fail_on = "bb";
    std::vector<UdpPacket> list = {{addr("1.1.1.1:1"), addr("9.9.9.9:9"), bytes("a")},
                                   {addr("1.1.1.1:1"), addr("9.9.9.9:9"), bytes("bb")},
                                   {addr("1.1.1.1:1"), addr("9.9.9.9:9"), bytes("ccc")}};
    auto r = test::run_async([&](auto) { return s.send_batch(list); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "send failed");
    // "a" went out and "bb" was tried and failed; "ccc" was never tried.
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(s.sent[0].payload, list[0].payload);  // shared, not copied
    EXPECT_EQ(s.sent[0].dst, addr("9.9.9.9:9"));

    s.sent.clear();
    s.fail_on = "\x01";
    // The result is the sum of the bytes, 1 + 2 + 3, not the number of packets.
    EXPECT_EQ(test::run_async([&](auto) { return s.send_batch(list); }).value(), 6u);
}

TEST(UdpSessionDefaults, RecvBatchGivesOnePacketAndCloseSignalsAreUnrelated) {
    RecordingSession s;
    auto batch = test::run_async([&](auto) { return s.recv_batch(); });
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->size(), 1u);
    // Each call makes a signal of its own, so two of them do not compare as the same.
    CancelSignal a = s.close_signal(), b = s.close_signal();
    EXPECT_FALSE(a.same_as(b));
    EXPECT_FALSE(a.is_cancelled());
    EXPECT_FALSE(s.traffic_stats().has_value());
}

struct Flow {
    // Shared, so a test can read what the session sent after the coroutine and its session are
    // gone.
    std::shared_ptr<RecordingSession> reply = std::make_shared<RecordingSession>();
    TargetAddr src = addr("10.0.0.2:5000"), dst = addr("example.org:53");
};

TEST(ChannelUdpSession, OneBatchTakesEverythingQueuedInOrder) {
    Flow f;
    auto got = test::run_async([&](auto ex) -> awaitable<Result<std::vector<UdpPacket>>> {
        auto [tx, session] = ChannelUdpSession::create(ex, f.src, f.dst, f.reply);
        // All five are queued before the receive starts, and tx stays alive, so the batch is not
        // cut short by the end of the flow.
        for (const char* p : {"1", "2", "3", "4", "5"}) EXPECT_TRUE(tx.try_send(bytes(p)));
        co_return co_await session->recv_batch();
    });
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(text((*got)[i].payload), std::to_string(i + 1));
        // The sender passed payloads alone; the addresses are those given to create.
        EXPECT_EQ((*got)[i].src, f.src);
        EXPECT_EQ((*got)[i].dst, f.dst);
    }
}

TEST(ChannelUdpSession, QueuedPayloadsOutliveTheSenderThenReceivesFail) {
    Flow f;
    std::vector<std::string> seen;
    std::string first_error, batch_error;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        // Room for four one-byte payloads.
        auto pair = ChannelUdpSession::create(ex, f.src, f.dst, f.reply, 4 * (1 + ChannelUdpSession::kDatagramCharge));
        auto session = pair.session;
        {
            // Moved into this block so that the sender is destroyed at its closing brace while the
            // session lives on.
            UdpFlowSender tx = std::move(pair.sender);
            // Full: the end of the flow must still come after all four.
            for (const char* p : {"a", "b", "c", "d"}) EXPECT_TRUE(tx.try_send(bytes(p)));
            // Four payloads use up the limit of 4 * (1 + charge); a fifth would need 5 * (1 +
            // charge) and is refused at once.
            EXPECT_FALSE(tx.try_send(bytes("e")));
        }
        for (;;) {
            auto r = co_await session->recv_from();
            if (!r) {
                first_error = r.error().message();
                break;
            }
            seen.push_back(text(r->payload));
        }
        // A receive after the end fails again instead of waiting, and the batch form has its own
        // message.
        auto b = co_await session->recv_batch();
        batch_error = b.error().message();
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(first_error, "UDP session channel closed");
    EXPECT_EQ(batch_error, "recv channel closed");
}

TEST(ChannelUdpSession, ASessionDroppedBeforeItsSenderLeavesNothingWaiting) {
    Flow f;
    // The run ends only if the end of the flow, queued behind a payload that fills the channel's
    // bytes, leaves nothing waiting once the session is gone.
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto pair = ChannelUdpSession::create(ex, f.src, f.dst, f.reply, 1 + ChannelUdpSession::kDatagramCharge);
        EXPECT_TRUE(pair.sender.try_send(bytes("x")));
        { UdpFlowSender tx = std::move(pair.sender); }
        // Nothing has been read: the payload and the end of the flow are both still queued when
        // the session goes.
        pair.session.reset();
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(ChannelUdpSession, ACancelledReceiveUnwindsInsteadOfReportingAnEnd) {
    using namespace asio::experimental::awaitable_operators;
    Flow f;
    bool reported = false, timer_won = false;
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto [tx, session] = ChannelUdpSession::create(ex, f.src, f.dst, f.reply);
        // The coroutine uses the closure's captures after it suspends, so the lambda is a named
        // local that outlives the await.
        auto receive = [&, session = session]() -> awaitable<void> {
            auto r = co_await session->recv_batch();
            reported = true;  // only reached when the cancelled receive came back as a result
        };
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        // Nothing is sent while tx is alive, so the receive can only wait. The timer finishes
        // first, the || cancels the receive, and index 1 stands for the timer.
        auto won = co_await (receive() || t.async_wait(asio::use_awaitable));
        timer_won = won.index() == 1;
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_TRUE(timer_won);
    // timer_won would hold even if the cancelled receive had returned an error as a value; this
    // flag tells the two apart.
    EXPECT_FALSE(reported);
}

TEST(ChannelUdpSession, SendToGoesThroughTheReplySessionUnchanged) {
    Flow f;
    auto from = addr("reply.example:53");
    auto n = test::run_async([&](auto ex) -> awaitable<Result<size_t>> {
        auto [tx, session] = ChannelUdpSession::create(ex, f.src, f.dst, f.reply);
        co_return co_await session->send_to(bytes("answer"), from, f.src);
    });
    EXPECT_EQ(n.value(), 6u);
    ASSERT_EQ(f.reply->sent.size(), 1u);
    // `from` differs from the flow's dst, so this shows that the session does not put its own
    // address in place of the caller's.
    EXPECT_EQ(f.reply->sent[0].src, from);
    EXPECT_EQ(f.reply->sent[0].dst, f.src);
}

}  // namespace
}  // namespace korvane::proxy
