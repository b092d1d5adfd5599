/*
 * Runs a TUN device as an inbound: IP packets read from the device go through a queue into a
 * user-space stack, whose TCP connections and UDP packets are handed to the router, and the
 * stack's own packets return through a second queue. start_tun sets up device, stack, queues and
 * optional routes, then awaits eight tasks joined with ||, so the first to end cancels the rest
 * and its error ends the run. The tasks share the queues and the stack by reference on one
 * executor, without locks.
 */
#include "proxy/inbound/tun/tun_inbound.hpp"

#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/net.hpp"
#include "platform/tun_device.hpp"
#include "proxy/inbound/tun/icmpv6_reject.hpp"
#include "proxy/inbound/tun/packet_pool.hpp"
#include "proxy/inbound/tun/tun_offload.hpp"
#include "proxy/inbound/tun/tun_stack.hpp"
#include "proxy/router/connection_span.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/router/udp_relay.hpp"
#include "net/default_interface.hpp"
#include "utils/log.hpp"
#include "utils/log_span.hpp"
#include "utils/log_task_end.hpp"
#include "utils/shutdown.hpp"
#include "utils/text.hpp"
#include "utils/wait_list.hpp"
#include "utils/watch_flag.hpp"

namespace korvane::tun {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using boost::system::error_code;
using proxy::Payload;
using proxy::SocketAddr;
using proxy::TargetAddr;

namespace {

constexpr std::string_view kLog = "korvane::premium::tun::tun";
// Bounds each direction between the device and the stack. A full queue makes its sender wait, so a
// slow stack holds back reading from the device and packets are not dropped here.
constexpr size_t kQueueCapacity = 1000;
// A turn through the scheduler after this many packets read at once.
constexpr int kReadBurst = 64;

std::optional<unsigned> parse_prefix(std::string_view text, unsigned max) {
    unsigned v = 0;
    if (text.empty()) return std::nullopt;
    // from_chars stops at the first character it can't use, so the end must be checked as well:
    // "24x" is refused, as are "-1" and, with a maximum of 32, "33".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

// An address with its prefix, or a plain address (IPv4 /24, IPv6 /128).
std::optional<std::variant<net::Ipv4Net, net::Ipv6Net>> parse_tun_address(const std::string& text) {
    error_code ec;
    if (auto slash = text.find('/'); slash != std::string::npos) {
        std::string host = text.substr(0, slash);
        std::string_view prefix = std::string_view(text).substr(slash + 1);
        if (auto v4 = ip::make_address_v4(host, ec); !ec) {
            if (auto p = parse_prefix(prefix, 32)) return net::Ipv4Net{v4, static_cast<uint8_t>(*p)};
        } else if (auto v6 = ip::make_address_v6(host, ec); !ec) {
            if (auto p = parse_prefix(prefix, 128)) return net::Ipv6Net{v6, static_cast<uint8_t>(*p)};
        }
    }
    auto a = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    if (a.is_v4()) return net::Ipv4Net{a.to_v4(), 24};
    return net::Ipv6Net{a.to_v6(), 128};
}

// A queue of whole packets between the tasks of one run, all on the run's executor.
class PacketQueue {
public:
    explicit PacketQueue(size_t capacity) : capacity_(capacity) {}

    // Never waits; false once closed.
    bool push(StackPacket p) {
        // The capacity is not looked at, so only send() holds a queue to its bound. The ICMP
        // queue, filled through push() alone, can grow freely.
        if (closed_) return false;
        items_.push_back(std::move(p));
        readable_.notify_one();
        return true;
    }
    // Waits while full; false once closed.
    // The awaited value and the pushed result are named locals: with a `co_await` in an `if`
    // condition and `co_return push(std::move(p))`, GCC 12 builds a frame that traps (SIGILL)
    // the first time it runs, wait or no wait.
    awaitable<bool> send(StackPacket p) {
        // Tested again after each wake-up, since another sender may have taken the free place
        // before this one resumed.
        while (!closed_ && items_.size() >= capacity_) {
            bool woken = co_await writable_.wait();
            if (!woken) co_return false;
        }
        bool pushed = push(std::move(p));
        co_return pushed;
    }
    // None once closed and empty.
    awaitable<std::optional<StackPacket>> receive() {
        // The closed flag matters only once the queue is empty, so packets queued before the close
        // are still handed out.
        while (items_.empty()) {
            if (closed_) co_return std::nullopt;
            bool woken = co_await readable_.wait();
            if (!woken) co_return std::nullopt;
        }
        // Built as the result type itself: GCC 12 mishandles the conversion in co_return.
        std::optional<StackPacket> p(std::move(items_.front()));
        items_.pop_front();
        writable_.notify_one();
        co_return p;
    }
    void close() {
        closed_ = true;
        readable_.notify_all();
        writable_.notify_all();
    }

private:
    size_t capacity_;
    std::deque<StackPacket> items_;
    bool closed_ = false;
    WaitList readable_;
    WaitList writable_;
};

// The stack's UDP socket as the router's inbound session.
class TunUdpSession final : public proxy::UdpSession {
public:
    explicit TunUdpSession(TunStackPtr stack) : stack_(std::move(stack)) {}

    awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src, const TargetAddr& dst) override {
        // The stack builds a UDP packet from two IP endpoints, so a domain name on either side is
        // refused before anything is sent.
        const SocketAddr* from = src.as_socket();
        const SocketAddr* to = dst.as_socket();
        if (!from || !to) co_return Error("TargetAddr Domain address not supported for TUN");
        auto r = stack_->send_udp(*payload, *from, *to);
        if (!r) co_return std::move(r).error().context("send_to failed");
        co_return payload->size();
    }

    awaitable<Result<proxy::UdpPacket>> recv_from() override {
        auto d = co_await stack_->recv_udp();
        // The inbound is being dropped: unwind without a report (no caller is left to answer).
        if (!d && d.error().is(ErrorKind::cancelled) && co_await being_cancelled())
            throw boost::system::system_error(asio::error::operation_aborted);
        if (!d) co_return std::move(d).error().context("recv_from failed");
        // The destination is the one the application on the device's side addressed; it goes along
        // so that the router knows where the packet is meant to go.
        co_return proxy::UdpPacket{d->src, d->dst, std::move(d->data)};
    }

private:
    TunStackPtr stack_;
};

awaitable<Error> tun_stack_output_task(TunStack& stack, PacketQueue& to_tun) {
    for (;;) {
        auto p = co_await stack.next_output();
        // Waits while the queue is full and takes nothing more from the stack meanwhile, so the
        // backlog stays in the stack.
        if (!p || !co_await to_tun.send(std::move(*p))) co_return Error("stack stream stopped");
    }
}

awaitable<Error> tun_stack_input_task(TunStack& stack, PacketQueue& from_tun) {
    for (;;) {
        auto p = co_await from_tun.receive();
        if (!p) co_return Error("stack sink stopped");
        // `p` keeps its buffer referenced until the next turn of the loop, so the pool cannot hand
        // the bytes out again while the stack reads them. An input error ends the whole run, not
        // just this packet.
        if (auto r = stack.input(*p->data, p->offload); !r) {
            KLOG_ERROR(kLog, "Failed to send packet to stack: {}", r.error().one_line());
            co_return Error("stack sink stopped");
        }
    }
}

awaitable<Error> tun_icmp_relay_task(PacketQueue& icmp, PacketQueue& to_tun) {
    for (;;) {
        // Stands between the device reader and the bounded queue: the reader drops its answer into
        // `icmp` without waiting, and the wait for room in `to_tun` happens here.
        auto p = co_await icmp.receive();
        if (!p) co_return Error("icmp rx stopped");
        if (!co_await to_tun.send(std::move(*p))) {
            KLOG_ERROR(kLog, "failed to send icmp: {}", "channel closed");
            co_return Error("icmp rx stopped");
        }
    }
}

// One pass over the open descriptor, with a reader and a writer that run side by side. It refers
// to the descriptor and queues without owning them, so they must outlive it; the pool lives as
// long as the loop and is kept when the reader starts anew.
struct DeviceLoop {
    asio::posix::stream_descriptor& fd;
    size_t header_size;  // offload information in front of each packet
    PacketQueue& to_tun;
    PacketQueue& icmp;
    PacketQueue& from_tun;
    bool block_ipv6;
    // As many as one burst of reads hands over.
    PacketPool pool{kReadBurst};

    // None: the reader starts anew. An error ends the loop.
    awaitable<std::optional<Error>> read_packets() {
        // A super-segment of IPv6 is 40 bytes over the 64 KiB of its payload length.
        std::vector<uint8_t> buf(65536 + 64);
        platform::TunOffload offload;
        for (;;) {
            // After 64 packets the loop goes to the wait below even if more are ready, which gives
            // the other tasks on this executor a turn.
            for (int i = 0; i < kReadBurst; ++i) {
                // Three results besides a packet: an error or a length of 0 makes the reader start
                // anew, and an empty value means there is nothing to read yet, so the loop waits
                // for the descriptor.
                auto n = platform::read_tun_packet(fd.native_handle(), header_size, buf, offload);
                if (!n) {
                    KLOG_ERROR(kLog, "TUN stream error: {}", n.error().one_line());
                    co_return std::nullopt;
                }
                if (!*n) break;
                if (**n == 0) co_return std::nullopt;
                std::span<uint8_t> packet(buf.data(), **n);
                // The stack checks every checksum: it cuts a super-segment into segments with
                // theirs done, anything else arrives complete.
                if (!super_segment(packet, offload)) {
                    // A packet whose checksum can't be completed is dropped, and reading goes on
                    // with the next.
                    if (!complete_checksum(packet, offload)) continue;
                    // The packet is now plain and complete; the stack must not get offload
                    // information that no longer applies to it.
                    offload = {};
                }
                if (auto end = co_await handle(packet, offload)) co_return end;
            }
            auto [ec] = co_await fd.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // An aborted wait is what cancellation looks like when another branch of the loop
                // ended first, so it is not logged.
                if (ec != asio::error::operation_aborted)
                    KLOG_ERROR(kLog, "TUN stream error: {}", Error::from_code(ec).one_line());
                co_return std::nullopt;
            }
        }
    }

    awaitable<std::optional<Error>> handle(std::span<const uint8_t> packet, platform::TunOffload offload) {
        // The high half of the first byte is the IP version. Reading it is valid because the
        // reader returns on a length of 0 before it gets here.
        if (block_ipv6 && (packet[0] >> 4) == 6) {
            KLOG_DEBUG(kLog, "Dropping IPv6 packet from TUN due to block_ipv6=true");
            // With no answer allowed, the packet is dropped silently; either way it does not reach
            // the stack.
            if (auto reject = build_icmpv6_reject(packet)) {
                StackPacket reply{std::make_shared<const std::vector<uint8_t>>(std::move(*reject)), {}};
                if (!icmp.push(std::move(reply))) {
                    KLOG_ERROR(kLog, "failed to send icmp: {}", "channel closed");
                    co_return Error("icmp_tx closed");
                }
            }
            co_return std::nullopt;
        }
        // A named packet: GCC 12 loses a braced temporary handed to a coroutine in a condition.
        StackPacket copy{pool.copy(packet), offload};
        // Waits while the stack is behind, which also stops further reads. The packet had to be
        // copied because the reader fills the same buffer again.
        bool sent = co_await from_tun.send(std::move(copy));
        if (!sent) co_return Error("from_tun_tx closed");
        co_return std::nullopt;
    }

    // Returns when a write failed: the reader then starts anew, as after a read error.
    awaitable<std::optional<Error>> write_packets() {
        for (;;) {
            auto p = co_await to_tun.receive();
            if (!p) {
                // No sender left: nothing more to wait for on this side.
                asio::steady_timer forever(fd.get_executor(), asio::steady_timer::time_point::max());
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return std::nullopt;
            }
            // Retries the same packet until the device takes it, which keeps the order. If the
            // loop is cancelled during the wait or the write fails, this packet is lost, while
            // those still queued are kept for the next pass.
            for (;;) {
                auto written = platform::write_tun_packet(fd.native_handle(), header_size, p->offload, *p->data);
                if (!written) {
                    KLOG_ERROR(kLog, "Failed to send to TUN: {}", written.error().one_line());
                    co_return std::nullopt;
                }
                if (*written) break;
                auto [ec] = co_await fd.async_wait(asio::posix::descriptor_base::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
                if (ec) co_return std::nullopt;
            }
        }
    }
};

// Ends when the flag turns false (none) or its sender is gone.
awaitable<std::optional<Error>> wait_paused(WatchFlag::Receiver& active) {
    for (;;) {
        auto v = co_await active.changed();
        if (!v) co_return Error("tun_active_rx closed");
        // A change to true is no reason to stop, so the wait goes on.
        if (!*v) co_return std::nullopt;
    }
}

awaitable<Error> tun_device_loop(platform::TunDevicePtr device, WatchFlag::Receiver active, PacketQueue& to_tun,
                                 PacketQueue& icmp, PacketQueue& from_tun, bool block_ipv6) {
    using namespace asio::experimental::awaitable_operators;
    // The loop works on a duplicate because stream_descriptor closes what it is given; the device
    // keeps its own descriptor open.
    auto fd = device->duplicate_fd();
    if (!fd) co_return std::move(fd).error().context("tun device loop stopped");
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, *fd);
    DeviceLoop loop{sd, device->header_size(), to_tun, icmp, from_tun, block_ipv6};
    for (;;) {
        // While paused, nothing is read or written, and packets for the device collect in `to_tun`
        // until its senders have to wait.
        while (!active.value()) {
            if (!co_await active.changed()) co_return Error("tun device loop stopped");
        }
        // The first of the three to finish cancels the other two. No error, from a failed read or
        // write or from a pause, leads to another turn: the loop starts again or waits until it is
        // active. An error ends the run.
        auto r = co_await (loop.read_packets() || loop.write_packets() || wait_paused(active));
        auto end = std::visit([](auto& e) { return std::move(e); }, r);
        if (end) co_return std::move(*end);
    }
}

// Ends once the relay has started: a connection to a plain socket then keeps no task while it idles.
awaitable<void> tun_tcp_connection_task(AcceptedTcp conn, std::string tag, proxy::RouterPtr router,
                                        proxy::NotifierPtr stop, log::SpanPtr span) {
    KLOG_SPAN(span.get(), log::Level::Info, kLog, "TUN TCP connection from {} to {}", conn.src, conn.dst);
    // Holds the span by shared ownership, since the relay may report an error after this task has
    // ended.
    auto report = [span](const Error& e) {
        KLOG_SPAN(span.get(), log::Level::Error, kLog, "Routing stream error: {}", e.one_line());
    };
    co_await proxy::route_and_hand_over(std::move(router), std::move(conn.stream), std::move(tag),
                                        TargetAddr(conn.dst), span, std::move(report), std::move(stop));
}

awaitable<Error> tun_tcp_listener_task(std::string tag, TunStack& stack, proxy::RouterPtr router,
                                       proxy::NotifierPtr stop) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto conn = co_await stack.accept();
        if (!conn) co_return Error("tcp listener stopped");
        // Made before the call below because it reads the source address from `conn`, which is
        // then moved.
        auto span = proxy::connection_span("tcp", tag, conn->src.to_string());
        // The stack is not thread-safe: the connection stays on the stack's executor.
        asio::co_spawn(ex, tun_tcp_connection_task(std::move(*conn), tag, router, stop, std::move(span)),
                       LogTaskEnd{kLog, "TUN TCP connection"});
    }
}

awaitable<Error> tun_udp_processor_task(std::string tag, std::chrono::seconds idle_timeout, TunStackPtr stack,
                                        proxy::RouterPtr router, proxy::NotifierPtr stop) {
    auto session = std::make_shared<TunUdpSession>(std::move(stack));
    // Serves all UDP traffic of the device through one session. It is not expected back during a
    // run, so its return is itself reported as an error that ends the run.
    co_await proxy::serve_udp_inbound(std::move(session), std::move(router), std::move(tag), idle_timeout,
                                      std::move(stop));
    co_return Error("udp processor stopped");
}

awaitable<Error> tun_timers_task(TunStack& stack) {
    co_await stack.run_timers();
    co_return Error("stack timers stopped");
}

awaitable<Error> wait_forever() {
    // Takes the monitor's place when there are no change notices. The group ends with its first
    // finished task, so this one must not finish by itself.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error("interface monitor stopped");
}

}  // namespace

Result<TunSettings> tun_settings(const config::InboundConfig& cfg) {
    TunSettings s;
    std::optional<net::Ipv4Net> v4;
    std::optional<net::Ipv6Net> v6;
    for (const auto& entry : cfg.tun_address.value_or(std::vector<std::string>{})) {
        auto parsed = parse_tun_address(entry);
        if (!parsed) return Error(fmt::format("Invalid TUN address format: {}", entry));
        if (auto* a = std::get_if<net::Ipv4Net>(&*parsed))
            v4 = *a;
        else
            v6 = std::get<net::Ipv6Net>(*parsed);
    }
    s.ipv4 = v4.value_or(net::Ipv4Net{ip::make_address_v4("10.0.0.1"), 24});
    s.ipv6 = v6.value_or(net::Ipv6Net{ip::make_address_v6("fd00::1"), 64});
    // An empty name counts as none. One made of spaces passes here and is dealt with in
    // choose_tun_name.
    if (cfg.tun_name && !cfg.tun_name->empty()) s.tun_name = cfg.tun_name;
    s.tun_fd = cfg.tun_fd;
    if (cfg.idle_timeout) s.idle_timeout = std::chrono::seconds(*cfg.idle_timeout);
    if (cfg.mtu) s.mtu = *cfg.mtu;
    s.auto_route = cfg.auto_route.value_or(false);
    s.block_ipv6 = cfg.block_ipv6;
    return s;
}

Result<std::string> choose_tun_name(const std::optional<std::string>& configured,
                                    const std::set<std::string>& existing) {
    if (configured) {
        // A name of nothing but spaces is empty after trimming and falls through to the automatic
        // choice.
        std::string name(trim_ascii_space(*configured));
        if (!name.empty()) {
            if (existing.contains(name)) return Error(fmt::format("tun name '{}' already exists", name));
            return name;
        }
    }
    // Takes the lowest free number: with tun0 and tun2 present the result is tun1. A taken
    // automatic name is skipped, while a taken configured name is an error.
    for (int i = 0; i <= 255; ++i) {
        std::string name = fmt::format("tun{}", i);
        if (!existing.contains(name)) return name;
    }
    return Error(fmt::format("no available tun name found for prefix '{}'", "tun"));
}

awaitable<Error> tun_interface_monitor_task(ChangeBroadcast::Receiver changes, proxy::NotifierPtr stop,
                                            platform::TunRouting* routing) {
    for (;;) {
        // A receiver that fell behind has missed changes: one set-up covers them all.
        if (co_await changes.recv() == ChangeBroadcast::Recv::Closed) co_return Error("interface monitor stopped");
        // Without automatic routes `routing` is null and only the notice below is given. A failed
        // set-up is logged and the run goes on, unlike the first one in start_tun, which ends it.
        if (routing) {
            auto r = co_await routing->setup();
            if (!r) KLOG_ERROR(kLog, "Failed to reconfigure routes: {}", r.error().one_line());
        }
        // Comes after the set-up, so whatever waits on `stop` is woken only once the routes for
        // the changed network have been tried.
        stop->notify_waiters();
    }
}

Result<proxy::InboundPtr> TunInbound::create(std::string tag, const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(TunSettings s, tun_settings(cfg));
    return proxy::InboundPtr(std::make_shared<TunInbound>(std::move(tag), std::move(s)));
}

namespace {

// Sets everything up in order, runs the tasks and reports why they ended. Each task returns only
// an Error, so a run that comes to its end gives a failure too.
awaitable<Result<void>> start_tun(const std::string& tag, const TunSettings& s) {
    using namespace asio::experimental::awaitable_operators;
    std::set<std::string> names;
    for (const auto& i : platform::list_interfaces()) names.insert(i->name);
    KV_CO_TRY_ASSIGN(std::string name, choose_tun_name(s.tun_name, names));

    platform::TunDevicePtr device;
    if (s.tun_fd) {
        KV_CO_TRY_ASSIGN(device, platform::TunDevice::adopt(*s.tun_fd));
    } else {
        KV_CO_TRY_ASSIGN(device, platform::TunDevice::create(platform::TunDeviceSettings{
                                     .name = name,
                                     .ipv4 = s.ipv4,
                                     .ipv4_mtu = s.mtu,
                                     .ipv6 = s.ipv6,
                                     .ipv6_mtu = ipv6_mtu_for(s.mtu)}));
    }
    // A device that can't tell its name or index still runs, under a placeholder name and index 0.
    std::string device_name = device->name().value_or("tun-fd");
    uint32_t device_index = device->index().value_or(0);
    KLOG_INFO(kLog, "TUN Inbound listening on {}/{}", s.ipv4.addr.to_string(), s.ipv4.prefix);

    auto ex = co_await asio::this_coro::executor;
    // No bound is needed to make a sender wait, because the device reader only pushes here.
    PacketQueue icmp(std::numeric_limits<size_t>::max());
    auto stop = std::make_shared<proxy::Notifier>();
    // Starts as true, so the device loop reads at once. The routing gets the sending side, and a
    // false value from it pauses the loop.
    auto [active_tx, active_rx] = WatchFlag::create(true);
    KV_CO_TRY_ASSIGN(TunStackPtr stack, TunStack::create(ex, StackSettings{.ipv4 = s.ipv4,
                                                                           .ipv6 = s.ipv6,
                                                                           .ipv4_mtu = s.mtu,
                                                                           .ipv6_mtu = ipv6_mtu_for(s.mtu),
                                                                           .join_segments = device->header_size() > 0}));
    PacketQueue to_tun(kQueueCapacity);
    PacketQueue from_tun(kQueueCapacity);
    auto router = proxy::get_router();

    // Declared after the stack and the queues: dropped first when the run ends or is cancelled.
    std::unique_ptr<platform::TunRouting> routing;
    if (s.auto_route) {
        auto iface = std::make_shared<net::NetInterface>();
        iface->name = device_name;
        iface->index = device_index;
        iface->up = true;
        iface->ipv4 = {net::Ipv4Net{s.ipv4.addr, 32}};
        // Also for a device without IPv6: its IPv6 routes then refuse IPv6 instead of letting
        // it leave by another link.
        iface->ipv6 = {s.ipv6};
        routing = platform::make_tun_routing(
            platform::TunRoutingParts{device, iface, active_tx, [] { return net::default_interface(); }});
        // The first set-up finishes before any task runs, so no packet is read from the device
        // until the routes are in place.
        if (auto r = co_await routing->setup(); !r) co_return std::move(r).error();
    }

    auto changes = net::subscribe_interface_changes();
    // The monitor gets a plain pointer, which is valid because `routing` belongs to this frame and
    // the monitor is awaited within it.
    auto monitor = changes ? tun_interface_monitor_task(std::move(*changes), stop, routing.get()) : wait_forever();

    // The || operator resumes only after every cancelled task has finished, so their references to
    // the local stack and queues do not dangle.
    auto ended = co_await (tun_stack_output_task(*stack, to_tun) || tun_stack_input_task(*stack, from_tun) ||
                           tun_icmp_relay_task(icmp, to_tun) ||
                           tun_device_loop(device, std::move(active_rx), to_tun, icmp, from_tun, s.block_ipv6) ||
                           tun_tcp_listener_task(tag, *stack, router, stop) ||
                           tun_udp_processor_task(tag, s.idle_timeout, stack, router, stop) ||
                           std::move(monitor) || tun_timers_task(*stack));
    Error e = std::visit([](auto& err) { return std::move(err); }, ended);
    // A run that is being cancelled ends with an error as well, but that is no fault worth
    // logging.
    if (!co_await being_cancelled()) KLOG_ERROR(kLog, "tun error: {}. stopped", e.one_line());
    stack->close();
    Result<void> failed(std::move(e));
    co_return failed;
}

}  // namespace

// The awaited coroutine refers to this object's tag and settings, so the inbound must stay alive
// until the run has ended.
awaitable<Result<void>> TunInbound::run() {
    auto r = co_await start_tun(tag_, settings_);
    co_return r;
}

}  // namespace korvane::tun
