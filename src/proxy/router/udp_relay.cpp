/*
 * Splits an inbound's datagrams into flows by source and destination and relays each flow through
 * the outbound chosen for it. serve_udp_inbound reads packets and feeds each flow's queue; a new
 * pair gets a session and a task, which runs relay_udp_session. The relay picks and connects the
 * outbound, sends the first datagram, then runs two directions side by side until one of them, the
 * idle timer, a close signal or a reset ends the session. The flow map is shared by the serve loop
 * and the tasks, so entries are removed by identity as well as by key.
 */
#include "proxy/router/udp_relay.hpp"

#include <atomic>
#include <exception>
#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/observe/observer.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/router/counting.hpp"
#include "utils/byte_size_text.hpp"
#include "utils/clock.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
#include "utils/sharded_map.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "korvane::proxy::router";

// The last completed batch in either direction, as steady-clock ticks.
using Activity = std::shared_ptr<std::atomic<Clock::rep>>;

void touch(const Activity& a) { a->store(Clock::now().time_since_epoch().count()); }

// One direction of a session, spawned on a strand of its own so that it can be aborted from the
// relay; `done` fires however it ends.
struct DirectionTask {
    // Work on the strand never runs concurrently with itself. An emit from the relay's own thread
    // could otherwise race with the direction while it installs or clears its cancellation
    // handler.
    explicit DirectionTask(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;  // emitted only on the strand
    CancelSignal done;
};
using DirectionPtr = std::shared_ptr<DirectionTask>;

// The completion handler holds the task, so the signal behind the bound slot lives as long as the
// coroutine does, even after the relay has let go of its pointer. The handler also runs after an
// exception, so `done` fires then too and the relay does not wait for a direction that is gone.
DirectionPtr spawn_direction(const asio::any_io_executor& ex, awaitable<void> body) {
    auto task = std::make_shared<DirectionTask>(ex);
    asio::co_spawn(task->strand, std::move(body),
                   asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr failure) {
                       log_task_exception(kLog, "UDP direction", failure);
                       task->done.cancel();
                   }));
    return task;
}

// Only requests the stop and does not wait for it. The captured pointer keeps the signal alive
// until the emit has run; a direction that has already ended is unaffected.
void abort_direction(const DirectionPtr& task) {
    asio::dispatch(task->strand, [task] { task->cancel.emit(asio::cancellation_type::all); });
}

// Passed by value into each direction so that the coroutine frame owns all it uses. The relay may
// return before an aborted direction has unwound, and references into its frame would then dangle.
struct Direction {
    std::shared_ptr<UdpSession> inbound;
    std::shared_ptr<UdpSession> outbound;
    TargetAddr source;
    TargetAddr destination;
    TargetAddr routed;
    Activity activity;
    log::SpanPtr span;
};

// A direction the relay aborted ends without a reason of its own, however its session reports
// the abandoned operation.
awaitable<void> forward_udp_inbound_to_outbound(Direction d) {
    for (;;) {
        auto batch = co_await d.inbound->recv_batch();
        if (!batch) {
            // Checked before logging because an abort also surfaces as a failed receive; the relay
            // has the real reason and reports it itself.
            if (co_await being_cancelled()) co_return;
            KLOG_SPAN(d.span.get(), log::Level::Info, kLog, "UDP session quit because [inbound err: {}]",
                      batch.error().one_line());
            co_return;
        }
        for (const auto& p : *batch) {
            // The client's own destination stands for the routed target; others go as addressed.
            const TargetAddr& to = p.dst == d.destination ? d.routed : p.dst;
            KLOG_SPAN(d.span.get(), log::Level::Trace, kLog, "sending {} from {} to {}({})", p.payload->size(),
                      d.source, d.destination, to);
            auto sent = co_await d.outbound->send_to(p.payload, d.source, to);
            // The first failed send ends the direction, and the rest of the batch is not sent.
            // Unlike a failed receive, which can be an ordinary close, it is logged as an error.
            if (!sent) {
                if (co_await being_cancelled()) co_return;
                KLOG_SPAN(d.span.get(), log::Level::Error, kLog, "UDP session quit because [outbound err: {}]",
                          sent.error().one_line());
                co_return;
            }
        }
        // Stamped after the whole batch has been handed over, so a send that stalls does not count
        // as activity.
        touch(d.activity);
    }
}

// The mirror of the other direction: sources are rewritten here where destinations are rewritten
// there. Both compare with `routed`/`destination` so that a client which addressed one target
// hears back from that same target. Replies from any other source keep their own address.
awaitable<void> forward_udp_outbound_to_inbound(Direction d) {
    for (;;) {
        auto batch = co_await d.outbound->recv_batch();
        if (!batch) {
            if (co_await being_cancelled()) co_return;
            KLOG_SPAN(d.span.get(), log::Level::Info, kLog, "UDP session quit because [outbound err: {}]",
                      batch.error().one_line());
            co_return;
        }
        for (const auto& p : *batch) {
            // Replies of the routed target look to the client as if its own destination sent them.
            const TargetAddr& shown = p.src == d.routed ? d.destination : p.src;
            KLOG_SPAN(d.span.get(), log::Level::Trace, kLog, "receiving {} from {}({}) to {}", p.payload->size(), p.src,
                      shown, d.source);
            auto sent = co_await d.inbound->send_to(p.payload, shown, d.source);
            if (!sent) {
                if (co_await being_cancelled()) co_return;
                KLOG_SPAN(d.span.get(), log::Level::Error, kLog, "UDP session quit because [inbound err: {}]",
                          sent.error().one_line());
                co_return;
            }
        }
        touch(d.activity);
    }
}

// Ends once a whole idle timeout has passed without activity; the timer is re-armed only when
// it fires.
awaitable<void> idle_watch(IdleTimeout idle, Activity activity) {
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::now() + idle);
    for (;;) {
        co_await timer.async_wait(asio::use_awaitable);
        Clock::time_point last{Clock::duration(activity->load())};
        // The timer may fire although traffic has passed meanwhile, so the stamp decides. With a
        // timeout of 60 s and the last batch at 45 s, the timer fires at 60, finds 15 s of silence
        // and is re-armed for 105. This spares the directions from touching the timer for every
        // batch.
        if (Clock::now() - last >= idle) co_return;
        timer.expires_at(last + idle);
    }
}

awaitable<void> wait_reset(NotifierPtr reset) {
    if (reset) co_return co_await reset->wait();
    // Returning here instead would win the race in the relay and end every session without a reset
    // as soon as it began.
    co_await CancelSignal().wait();  // no reset: never
}

}  // namespace

// Returns an error when the outbound cannot be connected or the first datagram cannot be sent.
// Once the two directions run, every ending counts as success and its reason goes only to the log.
// The parameters are taken by value because the coroutine refers to them across its suspensions.
awaitable<Result<void>> relay_udp_session(IdleTimeout idle_timeout, RouterPtr router, std::shared_ptr<UdpSession> inbound,
                                          TargetAddr source, TargetAddr destination, std::string inbound_tag,
                                          std::optional<Payload> first_payload, NotifierPtr reset, log::SpanPtr span) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<std::span<const uint8_t>> sniff;
    // Both the optional and the pointer in it may be empty, and either case means there is nothing
    // to sniff. The span only views the payload, which stays in this frame while the router reads
    // it.
    if (first_payload && *first_payload) sniff = std::span<const uint8_t>(**first_payload);
    RouteContext context{inbound_tag, NetworkType::Udp, destination, sniff, span.get()};
    // The decision stays in this frame to the end of the relay: `out_tag` and `routed` refer into
    // it, and it carries the hold that keeps a fake address bound to its name while the flow
    // lives.
    RouteDecision decision = co_await router->select_outbound(std::move(context));
    const std::string& out_tag = decision.outbound->tag();
    const TargetAddr& routed = decision.target;

    KLOG_SPAN(span.get(), log::Level::Info, kLog, "New UDP session: {} -> {}", source, routed);
    auto opened = co_await decision.outbound->connect_udp(routed);
    if (!opened) co_return Error(fmt::format("Failed to connect UDP outbound {}: {}", out_tag, opened.error().message()));
    std::shared_ptr<UdpSession> outbound = std::move(opened).value();
    outbound->follow_inbound(inbound);
    KLOG_SPAN(span.get(), log::Level::Info, kLog, "Connected UDP outbound [{}] for {}", out_tag, routed);

    // One call each: the close handle the control API fires is the very signal waited on below.
    CancelSignal outbound_closed = outbound->close_signal();
    // Both signals are taken before the observer may replace `outbound` with a tracked session, so
    // the wait below listens to the signal of the session that connect_udp returned.
    CancelSignal inbound_closed = inbound->close_signal();
    if (auto observer = get_observer()) {
        outbound = track_udp_session(observer, std::move(outbound), inbound_tag, *decision.outbound,
                                     decision.matched_rule_index, decision.named_target, destination,
                                     decision.is_fakeip, outbound_closed);
    }

    // Sent after the tracking is in place, so it goes through the same session object as the later
    // datagrams, and before the directions start, so it leaves ahead of anything queued behind it.
    // It goes straight to the routed target, since its destination is the flow's own.
    if (first_payload && *first_payload) {
        const auto& bytes = **first_payload;
        KLOG_SPAN(span.get(), log::Level::Trace, kLog, "sending {} from {} to {}({})", bytes.size(), source,
                  destination, routed);
        auto sent = co_await outbound->send_to(make_payload(bytes), source, routed);
        if (!sent) co_return std::move(sent).error();
    }

    auto activity = std::make_shared<std::atomic<Clock::rep>>();
    // Gives the idle watch a starting point; without a stamp a session with no batch yet would be
    // measured from the clock's epoch.
    touch(activity);
    auto ex = co_await asio::this_coro::executor;
    // Copied for the first direction and moved into the second; the sessions, the activity stamp
    // and the span stay shared between them.
    Direction dir{inbound, outbound, source, destination, routed, activity, span};
    DirectionPtr up = spawn_direction(ex, forward_udp_inbound_to_outbound(dir));
    DirectionPtr down = spawn_direction(ex, forward_udp_outbound_to_inbound(std::move(dir)));

    // The first branch to finish cancels the other waits, and the index of the result is the
    // position of that branch. Reordering the branches means reordering kReasons too.
    auto ended = co_await (idle_watch(idle_timeout, activity) || outbound_closed.wait() || inbound_closed.wait() ||
                           wait_reset(reset) || up->done.wait() || down->done.wait());
    static constexpr const char* kReasons[] = {"idle timeout", "outbound actively closed", "inbound actively closed",
                                               "reset notified"};
    // Indexes 4 and 5 are the two directions, which have already logged why they ended, so only
    // the first four have a text here.
    if (ended.index() < 4) KLOG_SPAN(span.get(), log::Level::Info, kLog, "UDP session quit because [{}]", kReasons[ended.index()]);

    // Whichever branch won, both directions are told to stop, since the end of one does not stop
    // the other. The close signals are fired as well, so anyone else waiting on them learns that
    // the session is over.
    abort_direction(up);
    abort_direction(down);
    outbound_closed.cancel();
    inbound_closed.cancel();

    if (auto stats = outbound->traffic_stats()) {
        uint64_t now = now_unix_secs();
        // The times are unsigned wall-clock seconds, and the clock can be set back. With a start
        // of 100 and a now of 98 the plain difference would wrap to a huge number, so the duration
        // is shown as 0.
        KLOG_SPAN(span.get(), log::Level::Info, kLog, "UDP session Closed, upload: {}, download: {}, duration: {}s",
                  format_byte_size(stats->upload), format_byte_size(stats->download),
                  now > stats->start_time ? now - stats->start_time : 0);
    } else {
        KLOG_SPAN(span.get(), log::Level::Info, kLog, "UDP session Closed");
    }
    co_return Result<void>{};
}

namespace {

// A client that sends from one port to two destinations has two flows, each with its own routing
// decision and outbound session.
struct FlowKey {
    TargetAddr src;
    TargetAddr dst;
    bool operator==(const FlowKey&) const = default;
};

// Hashes the text forms, so equal addresses must print equally to land on the same entry. The
// factor 31 keeps a pair and its reverse from sharing a hash as a matter of course.
struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const {
        std::hash<std::string> h;
        return h(k.src.to_string()) * 31 + h(k.dst.to_string());
    }
};

// Shared by the map, the serve loop and the session task. The two atomics carry news between loop
// and task: the task sets `ended`, and the loop counts `dropped`, which the task reports at the
// end.
struct Flow {
    Flow(UdpFlowSender s, log::SpanPtr sp) : sender(std::move(s)), span(std::move(sp)) {}
    UdpFlowSender sender;
    log::SpanPtr span;
    std::atomic<bool> ended{false};
    // Datagrams that found the flow's queue full, written by the serve loop alone.
    std::atomic<uint64_t> dropped{0};
};
using FlowPtr = std::shared_ptr<Flow>;
using FlowMap = ShardedMap<FlowKey, FlowPtr, FlowKeyHash>;

// Owns one flow from its first datagram to its removal from the map. The pointer to the flow is
// kept beside the key because it alone tells this entry from a later one with the same key.
awaitable<void> udp_session_task(FlowKey key, std::string inbound_tag, IdleTimeout idle_timeout, RouterPtr router,
                                 std::shared_ptr<ChannelUdpSession> session, Payload first_payload, NotifierPtr reset,
                                 std::shared_ptr<FlowMap> flows, FlowPtr flow, log::SpanPtr span) {
    auto r = co_await relay_udp_session(idle_timeout, std::move(router), std::move(session), key.src, key.dst,
                                        std::move(inbound_tag), std::move(first_payload), std::move(reset), span);
    if (!r) KLOG_SPAN(span.get(), log::Level::Error, kLog, "Session {} handler error: {}", key.src, r.error().message());
    // Set before the entry is removed, so a serve loop that still finds the flow in between can
    // tell a finished session from one whose queue is merely full.
    flow->ended = true;
    if (uint64_t n = flow->dropped.load())
        KLOG_SPAN(span.get(), log::Level::Debug, kLog, "UDP session dropped {} datagrams at its full queue", n);
    // A newer flow may already stand under the same key; only this flow's own entry goes.
    flows->remove_if(key, [&](const FlowPtr& f) { return f == flow; });
}

}  // namespace

// Runs until the inbound fails to deliver a packet. Returning does not stop the flows already
// started: their tasks share ownership of the map and end for reasons of their own.
awaitable<void> serve_udp_inbound(std::shared_ptr<UdpSession> inbound, RouterPtr router, std::string inbound_tag,
                                  IdleTimeout idle_timeout, NotifierPtr reset) {
    auto ex = co_await asio::this_coro::executor;
    auto flows = std::make_shared<FlowMap>();
    for (;;) {
        auto packet = co_await inbound->recv_from();
        if (!packet) {
            KLOG_ERROR(kLog, "inbound_packet.recv_from error: {}", packet.error().message());
            co_return;
        }
        FlowKey key{packet->src, packet->dst};
        if (auto flow = flows->get(key)) {
            Flow& f = **flow;
            // try_send does not wait, which keeps one slow flow from stalling the loop that serves
            // them all. The branches below tell apart why it refused.
            if (f.sender.try_send(packet->payload)) continue;
            if (f.ended) {
                // Clears the finished flow so that the next datagram of this pair opens a new
                // session. The identity check spares an entry that has been replaced since it was
                // looked up.
                flows->remove_if(key, [&](const FlowPtr& e) { return e == *flow; });
            } else if (!f.sender.session_gone()) {
                // A full queue drops this datagram rather than hold up every other flow behind it.
                if (f.dropped.fetch_add(1) == 0)
                    KLOG_SPAN(f.span.get(), log::Level::Debug, kLog,
                              "UDP session queue full, dropping datagrams until it drains");
            }
            continue;
        }
        // The sender half stays in the map for the loop to feed, and the session half goes to the
        // relay as its inbound side. The first payload is not queued but passed along as an
        // argument, because the router needs to see it before any outbound exists.
        auto pair = ChannelUdpSession::create(ex, packet->src, packet->dst, inbound);
        auto span = connection_span("udp", inbound_tag, packet->src.to_string());
        auto flow = std::make_shared<Flow>(std::move(pair.sender), span);
        // Inserted before the task is spawned. In the other order a task that failed at once could
        // try to remove its entry first, and the dead flow would then be inserted behind it.
        flows->insert(key, flow);
        asio::co_spawn(ex,
                       udp_session_task(std::move(key), inbound_tag, idle_timeout, router, std::move(pair.session),
                                        std::move(packet->payload), reset, flows, std::move(flow), std::move(span)),
                       LogTaskEnd{kLog, "UDP session"});
    }
}

}  // namespace korvane::proxy
