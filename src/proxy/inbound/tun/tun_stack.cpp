// The stack is lwIP from the system's package, driven without its own thread: every call runs on
// the stack's executor, and the timers are checked from a task there.
#include "proxy/inbound/tun/tun_stack.hpp"
#include "proxy/inbound/tun/tun_stack_parts.hpp"

#include <climits>

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip4.h>
#include <lwip/ip6.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy/inbound/tun/packet_pool.hpp"
#include "proxy/inbound/tun/tun_offload.hpp"
#include "proxy/inbound/tun/udp_reassembly.hpp"
#include "utils/ip_unmapped.hpp"
#include "utils/log.hpp"

namespace korvane::tun {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using boost::system::error_code;
using proxy::Payload;
using proxy::SocketAddr;

using detail::Bell;
using detail::FlowState;

namespace {

constexpr size_t kAcceptBacklog = 4096;
constexpr size_t kUdpBacklog = 4096;
constexpr std::string_view kStackLog = "korvane::premium::tun::stack";

std::atomic<bool> g_stack_alive{false};



void init_lwip_once() {
    static std::once_flag once;
    std::call_once(once, [] { lwip_init(); });
}

ip::address to_address(const ip_addr_t* a) {
    if (IP_IS_V6(a)) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), ip_2_ip6(a)->addr, 16);
        return ip::address_v6(b);
    }
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &ip_2_ip4(a)->addr, 4);
    return ip::address_v4(b);
}

void from_address(const ip::address& in, ip_addr_t* out) {
    std::memset(out, 0, sizeof *out);
    ip::address a = unmapped(in);
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        IP_SET_TYPE_VAL(*out, IPADDR_TYPE_V4);
        std::memcpy(&ip_2_ip4(out)->addr, b.data(), 4);
    } else {
        auto b = a.to_v6().to_bytes();
        IP_SET_TYPE_VAL(*out, IPADDR_TYPE_V6);
        std::memcpy(ip_2_ip6(out)->addr, b.data(), 16);
    }
}

// The packaged build carries no error texts of its own.
std::string_view lwip_text(err_t err) {
    switch (err) {
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "no route";
    case ERR_VAL: return "illegal value";
    case ERR_USE: return "address in use";
    case ERR_CONN: return "not connected";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
    default: return "stack error";
    }
}

Error lwip_error(std::string_view what, err_t err) {
    ErrorKind kind = err == ERR_RST ? ErrorKind::reset : ErrorKind::other;
    return Error(kind, fmt::format("{}: {}", what, lwip_text(err)));
}

}  // namespace

}  // namespace korvane::tun

// lwIP sums every segment it takes (to check it) and every one it sends through this one function,
// which it calls through its symbol table, so the program's definition serves it: the same sum,
// 64 bits at a time instead of 16 (lwIP's own was the largest single cost of an upload).
extern "C" uint16_t lwip_standard_chksum(const void* data, int len);
extern "C" uint16_t lwip_standard_chksum(const void* data, int len) {
    return korvane::tun::ones_sum({static_cast<const uint8_t*>(data), len > 0 ? static_cast<size_t>(len) : 0});
}

namespace korvane::tun {

// What the stack knows of one accepted connection; the stream and the stack's callbacks share it.
struct detail::FlowState {
    FlowState(TunStack::Impl* s, tcp_pcb* p) : stack(s), pcb(p) {}
    TunStack::Impl* stack;  // none once the stack is gone
    tcp_pcb* pcb;           // none once the connection is gone from the stack
    // Received, not yet read, from `rx_head` on (a deque would keep a block of its own from the
    // start, for every idle connection).
    std::vector<pbuf*> rx;
    size_t rx_head = 0;
    uint16_t rx_offset = 0;
    bool rx_eof = false;
    bool output_pending = false;
    std::optional<Error> failure;
    Bell read_bell;
    Bell write_bell;
    // A relay that drives the flow by callbacks hears instead of the bells.
    proxy::HandlerEnd::Listener* listener = nullptr;

    ~FlowState() {
        for (size_t i = rx_head; i < rx.size(); ++i) pbuf_free(rx[i]);
    }
    void ring_read() {
        if (listener)
            listener->ready(true);
        else
            read_bell.ring();
    }
    void ring_write() {
        if (listener)
            listener->ready(false);
        else
            write_bell.ring();
    }
    void fail(Error e) {
        if (!failure) failure = std::move(e);
        ring_read();
        ring_write();
    }
};

struct TunStack::Impl {
    explicit Impl(const asio::any_io_executor& e)
        : ex(e), timer(e) {}

    asio::any_io_executor ex;
    bool nif_added = false;
    bool closed = false;

    bool join_segments = false;
    struct Frame {
        std::shared_ptr<std::vector<uint8_t>> bytes;
        platform::TunOffload offload;
    };
    std::deque<Frame> output;
    // Enough for the frames of a busy turn (the device writes them soon after), and no more: what
    // the pool keeps stays in memory.
    PacketPool pool{64};
    Bell output_bell;
    std::deque<AcceptedTcp> accepted;
    Bell accept_bell;
    std::deque<StackDatagram> datagrams;
    Bell udp_bell;
    // Fragmented UDP goes past the stack, which puts at most ten fragments together.
    UdpReassembly reassembly;
    uint64_t udp_lost = 0;
    std::unordered_set<std::string> warned_flows;  // said once each; forgotten when many

    void note_lost(const LostDatagram& l) {
        ++udp_lost;
        auto end = [](const asio::ip::address& a, std::optional<uint16_t> port) {
            std::string text = a.is_v6() ? fmt::format("[{}]", a.to_string()) : a.to_string();
            return port ? fmt::format("{}:{}", text, *port) : text;
        };
        std::string flow = end(l.src, l.src_port) + " -> " + end(l.dst, l.dst_port);
        if (warned_flows.size() >= 4096) warned_flows.clear();
        if (!warned_flows.insert(flow).second) return;
        KLOG_WARN(kStackLog, "TUN UDP datagram {} lost: {} ({} lost so far)", flow, l.reason, udp_lost);
    }
    void take_fragment(std::span<const uint8_t> pkt) {
        auto outcome = reassembly.add(pkt, std::chrono::steady_clock::now());
        for (const auto& l : outcome.lost) note_lost(l);
        if (!outcome.whole) return;
        WholeDatagram& w = *outcome.whole;
        if (datagrams.size() >= kUdpBacklog) {
            note_lost(LostDatagram{w.src, w.dst, w.src_port, w.dst_port, "the stack's UDP backlog is full"});
            return;
        }
        // Replies leave through the stack, from the socket of the port the datagram came to, and
        // the interface holds the address it came to, as for every packet the stack takes: left
        // at the adapter's own address, a reply to the client would loop back into the stack.
        if (w.dst.is_v4()) {
            auto b = w.dst.to_v4().to_bytes();
            std::memcpy(&ip_2_ip4(&nif.ip_addr)->addr, b.data(), 4);
        } else {
            auto b = w.dst.to_v6().to_bytes();
            std::memcpy(ip_2_ip6(&nif.ip6_addr[0])->addr, b.data(), 16);
        }
        if (!ensure_udp(w.dst_port)) return note_lost(LostDatagram{w.src, w.dst, w.src_port, w.dst_port,
                                                                   "no UDP socket for its port"});
        datagrams.push_back(StackDatagram{SocketAddr{w.src, w.src_port}, SocketAddr{w.dst, w.dst_port},
                                          std::make_shared<const std::vector<uint8_t>>(std::move(w.payload))});
        udp_bell.ring();
    }

    std::unordered_map<uint16_t, tcp_pcb*> listeners;
    std::unordered_map<uint16_t, udp_pcb*> udp_pcbs;
    std::unordered_set<FlowState*> flows;
    // Flows with written data the stack has not yet been told to send.
    std::vector<FlowState*> pending_output;
    bool output_posted = false;
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    asio::steady_timer timer;
    std::chrono::steady_clock::time_point timer_due = std::chrono::steady_clock::time_point::max();
    bool timer_kicked = false;

    // Segments emitted in one go (one call into the stack) join the frame before them, which
    // nobody has taken yet: the frame is taken only once the call has returned.
    void emit(pbuf* p) {
        if (!output.empty() && p->len == p->tot_len) {
            Frame& last = output.back();
            std::span<const uint8_t> bytes(static_cast<const uint8_t*>(p->payload), p->len);
            // The acknowledgements the segments of one read call for leave as the last of them.
            if (last.offload.gso == platform::TunOffload::Gso::none && supersedes_ack(*last.bytes, bytes)) {
                std::memcpy(last.bytes->data(), bytes.data(), bytes.size());
                return;
            }
            if (join_segments && join_segment(*last.bytes, last.offload, bytes)) return;
        }
        auto bytes = pool.take();
        // A full data segment is likely the first of several: room for them all at once.
        if (join_segments && p->tot_len >= 1024) bytes->reserve(0xffff);
        bytes->resize(p->tot_len);
        pbuf_copy_partial(p, bytes->data(), p->tot_len, 0);
        output.push_back(Frame{std::move(bytes), {}});
        output_bell.ring();
    }

    // An earlier lwIP deadline than the one the timer task sleeps towards wakes it.
    void kick_timer() {
        u32_t ms = sys_timeouts_sleeptime();
        if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
        auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (due + std::chrono::milliseconds(1) >= timer_due) return;
        timer_due = due;
        timer_kicked = true;
        timer.expires_at(due);
    }

    // Last, with room behind it: the packaged library may lay the interface out larger than
    // these headers do, and what it writes there must not land on the members above.
    netif nif{};
    alignas(16) unsigned char nif_slack[1024]{};

    // Every write of one turn leaves in one go once the turn is over: segments sent together
    // join into one super-segment, whatever size the writes were.
    void schedule_output(FlowState& f) {
        if (!f.output_pending) {
            f.output_pending = true;
            pending_output.push_back(&f);
        }
        if (output_posted) return;
        output_posted = true;
        asio::post(ex, [this, alive = std::weak_ptr<int>(alive)] {
            if (alive.lock()) run_output();
        });
    }
    void run_output() {
        output_posted = false;
        for (FlowState* f : std::exchange(pending_output, {})) {
            f->output_pending = false;
            if (f->pcb) tcp_output(f->pcb);
        }
        kick_timer();
    }
    void forget(FlowState* f) {
        flows.erase(f);
        if (f->output_pending) {
            f->output_pending = false;
            std::erase(pending_output, f);
        }
    }

    bool ensure_listener(uint16_t port);
    bool ensure_udp(uint16_t port);
    udp_pcb* udp_for(uint16_t port) {
        if (!ensure_udp(port)) return nullptr;
        return udp_pcbs[port];
    }
    void shut_down();
};

namespace {

void detach(FlowState& f) {
    tcp_arg(f.pcb, nullptr);
    tcp_recv(f.pcb, nullptr);
    tcp_sent(f.pcb, nullptr);
    tcp_err(f.pcb, nullptr);
}

err_t on_tcp_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    auto* f = static_cast<FlowState*>(arg);
    if (!f) {
        if (p) pbuf_free(p);
        return ERR_OK;
    }
    if (!p) {
        f->rx_eof = true;
        f->ring_read();
        return ERR_OK;
    }
    if (err != ERR_OK) {
        pbuf_free(p);
        return err;
    }
    // A super-segment is many segments at once: acknowledged at once, as two of them would be,
    // so that the sender's clock keeps running while the relay has yet to read it.
    if (p->tot_len > tcp_mss(pcb)) tcp_ack_now(pcb);
    f->rx.push_back(p);
    f->ring_read();
    return ERR_OK;
}

err_t on_tcp_sent(void* arg, tcp_pcb*, u16_t) {
    if (auto* f = static_cast<FlowState*>(arg)) f->ring_write();
    return ERR_OK;
}

// The connection is gone from the stack (reset, aborted, or closed by both sides).
void on_tcp_err(void* arg, err_t err) {
    auto* f = static_cast<FlowState*>(arg);
    if (!f) return;
    f->pcb = nullptr;
    if (f->stack) f->stack->forget(f);
    if (err == ERR_CLSD) {
        f->rx_eof = true;
        f->fail(Error(ErrorKind::other, "connection closed"));
    } else if (err == ERR_RST) {
        f->fail(Error(ErrorKind::reset, "Connection reset by peer"));
    } else {
        f->fail(Error(ErrorKind::reset, fmt::format("connection aborted: {}", lwip_text(err))));
    }
}

// Copies what is there, taking nothing.
size_t copy_received(const FlowState& f, asio::mutable_buffer buf) {
    auto* out = static_cast<uint8_t*>(buf.data());
    size_t done = 0;
    size_t offset = f.rx_offset;
    for (size_t i = f.rx_head; done < buf.size() && i < f.rx.size(); ++i, offset = 0) {
        pbuf* p = f.rx[i];
        auto n = static_cast<u16_t>(std::min<size_t>(p->tot_len - offset, buf.size() - done));
        pbuf_copy_partial(p, out + done, n, static_cast<u16_t>(offset));
        done += n;
    }
    return done;
}

// Lets go of `n` received bytes; the window opens by what the consumer has taken.
void drop_received(FlowState& f, size_t n) {
    size_t left = n;
    while (left > 0 && f.rx_head < f.rx.size()) {
        pbuf* p = f.rx[f.rx_head];
        size_t here = std::min<size_t>(p->tot_len - f.rx_offset, left);
        left -= here;
        f.rx_offset = static_cast<uint16_t>(f.rx_offset + here);
        if (f.rx_offset == p->tot_len) {
            pbuf_free(p);
            f.rx_offset = 0;
            if (++f.rx_head == f.rx.size()) {
                f.rx.clear();
                f.rx_head = 0;
            }
        }
    }
    if (f.pcb) {
        for (size_t opened = n - left; opened > 0;) {
            auto step = static_cast<u16_t>(std::min<size_t>(opened, 0xffff));
            tcp_recved(f.pcb, step);
            opened -= step;
        }
        if (f.stack) f.stack->kick_timer();
    }
}

size_t take_received(FlowState& f, asio::mutable_buffer buf) {
    size_t n = copy_received(f, buf);
    drop_received(f, n);
    return n;
}

// Only what the peer's window lets out, and a segment over: what the stack holds for an
// application that does not read is our memory (a socket's would be the kernel's). The segment
// over keeps the stack probing a closed window, and its acknowledgement rings the write bell
// once the window opens.
size_t room_to_write(const FlowState& f) {
    size_t room = std::min<size_t>(tcp_sndbuf(f.pcb), 0xffff);
    size_t queued = f.pcb->snd_lbb - f.pcb->lastack;
    size_t allowed = size_t(f.pcb->snd_wnd) + f.pcb->mss;
    room = std::min(room, allowed > queued ? allowed - queued : 0);
    if (tcp_sndqueuelen(f.pcb) >= TCP_SND_QUEUELEN) return 0;
    return room;
}

}  // namespace

namespace detail {

std::optional<Result<size_t>> flow_try_read(FlowState& f, asio::mutable_buffer buf) {
    if (f.rx_head < f.rx.size()) return Result<size_t>(take_received(f, buf));
    if (f.rx_eof) return Result<size_t>(size_t{0});
    if (f.failure) return Result<size_t>(*f.failure);
    return std::nullopt;
}

std::optional<Result<size_t>> flow_try_write(FlowState& f, asio::const_buffer buf) {
    if (buf.size() == 0) return Result<size_t>(size_t{0});
    if (!f.pcb) return Result<size_t>(f.failure ? *f.failure : Error("connection closed"));
    size_t room = std::min(room_to_write(f), buf.size());
    if (room == 0) return std::nullopt;
    err_t err = tcp_write(f.pcb, buf.data(), static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
    if (err == ERR_MEM) return std::nullopt;
    if (err != ERR_OK) return Result<size_t>(lwip_error("write failed", err));
    f.stack->schedule_output(f);
    return Result<size_t>(room);
}

std::optional<Result<size_t>> flow_peek(const FlowState& f, asio::mutable_buffer buf) {
    if (f.rx_head < f.rx.size()) return Result<size_t>(copy_received(f, buf));
    if (f.rx_eof) return Result<size_t>(size_t{0});
    if (f.failure) return Result<size_t>(*f.failure);
    return std::nullopt;
}

void flow_consume(FlowState& f, size_t n) { drop_received(f, n); }

Result<size_t> flow_write_room(const FlowState& f) {
    if (!f.pcb) return f.failure ? *f.failure : Error("connection closed");
    size_t room = std::min(room_to_write(f), kRelayStep);
    // Each acknowledgement frees a segment or two, and a step costs a read of the socket and a
    // write into the stack whatever its size: while the stack still has bytes out, the room is
    // let to grow to a step (or to what the peer's window allows at all).
    size_t queued = f.pcb->snd_lbb - f.pcb->lastack;
    size_t fair = std::min<size_t>(kRelayStep, (size_t(f.pcb->snd_wnd) + f.pcb->mss) / 2);
    if (queued > 0 && room < fair) return size_t{0};
    return room;
}

void flow_listen(FlowState& f, proxy::HandlerEnd::Listener* listener) { f.listener = listener; }

Result<void> flow_shutdown(FlowState& f) {
    if (!f.pcb) return {};
    err_t err = tcp_shutdown(f.pcb, 0, 1);
    if (err != ERR_OK) return lwip_error("shutdown failed", err);
    if (f.stack) f.stack->kick_timer();
    return {};
}

void flow_release(FlowState& f) {
    if (!f.pcb) return;
    detach(f);
    if (f.stack) f.stack->forget(&f);
    // Unread data makes this a reset, as closing a socket with unread data does.
    if (tcp_close(f.pcb) != ERR_OK) tcp_abort(f.pcb);
    if (f.stack) f.stack->kick_timer();
    f.pcb = nullptr;
}

void flow_abort(FlowState& f) {
    if (!f.pcb) return;
    detach(f);
    if (f.stack) f.stack->forget(&f);
    tcp_abort(f.pcb);
    f.pcb = nullptr;
    f.fail(Error(ErrorKind::reset, "connection reset"));
}

size_t flow_buffered(const FlowState& f) {
    size_t n = 0;
    for (size_t i = f.rx_head; i < f.rx.size(); ++i) n += f.rx[i]->tot_len;
    return n - f.rx_offset;
}

Bell& flow_read_bell(FlowState& f) { return f.read_bell; }
Bell& flow_write_bell(FlowState& f) { return f.write_bell; }

bool stack_closed(const TunStack::Impl& s) { return s.closed; }

std::optional<StackPacket> take_output(TunStack::Impl& s) {
    if (s.output.empty()) return std::nullopt;
    auto& f = s.output.front();
    std::optional<StackPacket> p(StackPacket{std::move(f.bytes), f.offload});
    s.output.pop_front();
    return p;
}

std::optional<AcceptedTcp> take_accepted(TunStack::Impl& s) {
    if (s.accepted.empty()) return std::nullopt;
    std::optional<AcceptedTcp> a(std::move(s.accepted.front()));
    s.accepted.pop_front();
    return a;
}

std::optional<StackDatagram> take_datagram(TunStack::Impl& s) {
    if (s.datagrams.empty()) return std::nullopt;
    std::optional<StackDatagram> d(std::move(s.datagrams.front()));
    s.datagrams.pop_front();
    return d;
}

Bell& output_bell(TunStack::Impl& s) { return s.output_bell; }
Bell& accept_bell(TunStack::Impl& s) { return s.accept_bell; }
Bell& udp_bell(TunStack::Impl& s) { return s.udp_bell; }

asio::steady_timer& arm_timers(TunStack::Impl& s) {
    sys_check_timeouts();
    u32_t ms = sys_timeouts_sleeptime();
    auto wait = ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? std::chrono::milliseconds(1000)
                                                       : std::chrono::milliseconds(std::min<u32_t>(ms, 1000));
    s.timer_due = std::chrono::steady_clock::now() + wait;
    s.timer_kicked = false;
    s.timer.expires_at(s.timer_due);
    return s.timer;
}

bool take_kick(TunStack::Impl& s) { return std::exchange(s.timer_kicked, false); }

}  // namespace detail

namespace {

err_t on_tcp_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* s = static_cast<TunStack::Impl*>(arg);
    if (err != ERR_OK || !pcb) return ERR_VAL;
    if (!s || s->closed || s->accepted.size() >= kAcceptBacklog) {
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    auto f = std::make_shared<FlowState>(s, pcb);
    tcp_arg(pcb, f.get());
    tcp_recv(pcb, on_tcp_recv);
    tcp_sent(pcb, on_tcp_sent);
    tcp_err(pcb, on_tcp_err);
    tcp_nagle_disable(pcb);
    s->flows.insert(f.get());
    SocketAddr src{to_address(&pcb->remote_ip), pcb->remote_port};
    SocketAddr dst{to_address(&pcb->local_ip), pcb->local_port};
    s->accepted.push_back(AcceptedTcp{detail::make_flow_stream(std::move(f), s->ex), src, dst});
    s->accept_bell.ring();
    return ERR_OK;
}

void on_udp_recv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* s = static_cast<TunStack::Impl*>(arg);
    if (!s || s->closed || s->datagrams.size() >= kUdpBacklog) {
        pbuf_free(p);
        return;
    }
    std::vector<uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    pbuf_free(p);
    s->datagrams.push_back(StackDatagram{SocketAddr{to_address(addr), port},
                                         SocketAddr{to_address(ip_current_dest_addr()), pcb->local_port},
                                         std::make_shared<const std::vector<uint8_t>>(std::move(bytes))});
    s->udp_bell.ring();
}

err_t output_v4(netif* nif, pbuf* p, const ip4_addr_t*) {
    static_cast<TunStack::Impl*>(nif->state)->emit(p);
    return ERR_OK;
}

err_t output_v6(netif* nif, pbuf* p, const ip6_addr_t* dst) {
    // The stack's own neighbour and listener reports have nobody to go to.
    if (ip6_addr_ismulticast(dst)) return ERR_OK;
    static_cast<TunStack::Impl*>(nif->state)->emit(p);
    return ERR_OK;
}

uint16_t mtu_of_netif;
uint16_t mtu6_of_netif;

err_t init_netif(netif* nif) {
    nif->name[0] = 'k';
    nif->name[1] = 'v';
    nif->output = output_v4;
    nif->output_ip6 = output_v6;
    nif->mtu = mtu_of_netif;
#if LWIP_ND6_ALLOW_RA_UPDATES
    nif->mtu6 = mtu6_of_netif;
#endif
    nif->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

}  // namespace

bool TunStack::Impl::ensure_listener(uint16_t port) {
    if (listeners.contains(port)) return true;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return false;
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        tcp_abort(pcb);
        return false;
    }
    err_t err = ERR_OK;
    tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
    if (!lpcb) {
        tcp_abort(pcb);
        return false;
    }
    tcp_arg(lpcb, this);
    tcp_accept(lpcb, on_tcp_accept);
    listeners.emplace(port, lpcb);
    return true;
}

bool TunStack::Impl::ensure_udp(uint16_t port) {
    if (udp_pcbs.contains(port)) return true;
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return false;
    ip_set_option(pcb, SOF_REUSEADDR);
    if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        udp_remove(pcb);
        return false;
    }
    udp_recv(pcb, on_udp_recv, this);
    udp_pcbs.emplace(port, pcb);
    return true;
}

void TunStack::Impl::shut_down() {
    closed = true;
    for (FlowState* f : std::vector<FlowState*>(flows.begin(), flows.end())) {
        f->stack = nullptr;
        if (f->pcb) {
            detach(*f);
            tcp_abort(f->pcb);
            f->pcb = nullptr;
        }
        f->fail(Error(ErrorKind::reset, "TUN stack closed"));
    }
    flows.clear();
    for (FlowState* f : pending_output) f->output_pending = false;
    pending_output.clear();
    accepted.clear();
    // Half-open and closing connections of this stack must not greet the next one.
    while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
    for (auto& [port, pcb] : listeners) tcp_close(pcb);
    listeners.clear();
    for (auto& [port, pcb] : udp_pcbs) udp_remove(pcb);
    udp_pcbs.clear();
    if (nif_added) {
        netif_set_down(&nif);
        netif_remove(&nif);
        nif_added = false;
    }
}

Result<std::shared_ptr<TunStack>> TunStack::create(const asio::any_io_executor& ex, const StackSettings& s) {
    if (g_stack_alive.exchange(true)) return Error("Only one TUN stack can run in a process");
    init_lwip_once();
    auto impl = std::make_unique<Impl>(ex);
    impl->join_segments = s.join_segments;
    ip4_addr_t addr, mask, gw;
    auto b4 = s.ipv4.addr.to_bytes();
    std::memcpy(&addr.addr, b4.data(), 4);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    mtu_of_netif = s.ipv4_mtu;
    mtu6_of_netif = s.ipv6_mtu;
    if (!netif_add(&impl->nif, &addr, &mask, &gw, impl.get(), init_netif, ip_input)) {
        g_stack_alive = false;
        return Error("Failed to create the TUN stack's interface");
    }
    impl->nif_added = true;
    ip6_addr_t a6;
    std::memset(&a6, 0, sizeof a6);
    auto b6 = s.ipv6.addr.to_bytes();
    std::memcpy(a6.addr, b6.data(), 16);
    netif_ip6_addr_set(&impl->nif, 0, &a6);
    netif_ip6_addr_set_state(&impl->nif, 0, IP6_ADDR_PREFERRED);
    impl->nif.ip6_autoconfig_enabled = 0;
    netif_set_default(&impl->nif);
    netif_set_up(&impl->nif);
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
    impl->nif.rs_count = 0;
#endif
    return std::shared_ptr<TunStack>(new TunStack(std::move(impl)));
}

TunStack::TunStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunStack::~TunStack() {
    impl_->shut_down();
    impl_.reset();
    g_stack_alive = false;
}

void TunStack::close() {
    impl_->closed = true;
    impl_->output_bell.ring();
    impl_->accept_bell.ring();
    impl_->udp_bell.ring();
}

Result<void> TunStack::input(std::span<const uint8_t> pkt, const platform::TunOffload& offload) {
    if (impl_->closed) return Error("TUN stack closed");
    if (pkt.empty()) return {};
    if (UdpReassembly::is_udp_fragment(pkt)) {
        impl_->take_fragment(pkt);
        return {};
    }
    const unsigned version = pkt[0] >> 4;
    uint8_t proto = 0;
    size_t l4 = 0;
    bool first_fragment = true;
    if (version == 4) {
        if (pkt.size() < 20) return {};
        if (pkt[16] >= 224 || (pkt[16] == 255 && pkt[17] == 255)) return {};  // multicast, broadcast
        proto = pkt[9];
        l4 = size_t(pkt[0] & 0x0f) * 4;
        first_fragment = ((pkt[6] & 0x1f) << 8 | pkt[7]) == 0;
        std::memcpy(&ip_2_ip4(&impl_->nif.ip_addr)->addr, pkt.data() + 16, 4);
    } else if (version == 6) {
        if (pkt.size() < 40 || pkt[24] == 0xff) return {};
        proto = pkt[6];
        l4 = 40;
        if (proto == 44 && pkt.size() >= 48) {  // a fragment header
            first_fragment = ((pkt[42] << 8 | pkt[43]) & 0xfff8) == 0;
            proto = pkt[40];
            l4 = 48;
        }
        std::memcpy(ip_2_ip6(&impl_->nif.ip6_addr[0])->addr, pkt.data() + 24, 16);
    } else {
        return {};
    }
    // lwIP has no catch-all port: a destination port is opened on its first SYN or datagram.
    if (first_fragment && pkt.size() >= l4 + 4) {
        uint16_t dport = static_cast<uint16_t>(pkt[l4 + 2] << 8 | pkt[l4 + 3]);
        if (proto == 6 && pkt.size() >= l4 + 14 && (pkt[l4 + 13] & 0x12) == 0x02) impl_->ensure_listener(dport);
        if (proto == 17) impl_->ensure_udp(dport);
    }
    auto feed = [&](pbuf* p) {
        if (version == 4)
            ip4_input(p, &impl_->nif);
        else
            ip6_input(p, &impl_->nif);
    };
    // Cut into the segments the sender's stack would have sent, so that they are acknowledged as
    // those would be: whole, a super-segment fills the window at once and is acknowledged once.
    if (auto cut = super_segment(pkt, offload)) {
        for (size_t i = 0, n = cut->count(); i < n; ++i) {
            pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(cut->size(i)), PBUF_RAM);
            if (!p) return Error("Out of memory for a packet");
            cut_segment(pkt, *cut, i, static_cast<uint8_t*>(p->payload));
            feed(p);
        }
    } else {
        // Only a super-segment of IPv6 is longer, and one that cannot be cut is no packet for lwIP.
        if (pkt.size() > 0xffff) return {};
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
        if (!p) return Error("Out of memory for a packet");
        pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
        feed(p);
    }
    impl_->kick_timer();
    return {};
}




Result<void> TunStack::send_udp(std::span<const uint8_t> payload, const SocketAddr& src, const SocketAddr& dst) {
    if (impl_->closed) return Error("TUN stack closed");
    ip_addr_t from, to;
    from_address(src.ip, &from);
    from_address(dst.ip, &to);
    if (IP_GET_TYPE(&from) != IP_GET_TYPE(&to)) return Error("source and destination differ in address family");
    if (payload.size() > 0xffff - 8) return Error("datagram too large");
    udp_pcb* pcb = impl_->udp_for(src.port);
    if (!pcb) return Error(fmt::format("no UDP port {} in the stack", src.port));
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
    if (!p) return Error("Out of memory for a datagram");
    pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
    err_t err = udp_sendto_if_src(pcb, p, &to, dst.port, &impl_->nif, &from);
    pbuf_free(p);
    impl_->kick_timer();
    if (err != ERR_OK) return Error(fmt::format("{}", lwip_text(err)));
    return {};
}


}  // namespace korvane::tun
