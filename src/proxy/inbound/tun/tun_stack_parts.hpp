#pragma once
// Between the two halves of the stack: tun_stack.cpp talks to lwIP and does only synchronous
// steps; tun_stack_waits.cpp holds every coroutine and includes no lwIP header. GCC 12 builds
// wrong coroutine frames in a file that includes lwIP's headers, so the two never meet.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxy/inbound/tun/tun_stack.hpp"
#include "utils/wait_list.hpp"

namespace korvane::tun::detail {

// A wake-up on the stack's strand that keeps one ring; a ring nobody waits for wakes the next
// waiter, which looks again at what it waits for.
class Bell {
public:
    void ring() {
        if (!waiting_.notify_one()) rung_ = true;
    }
    // False when the waiting task was cancelled.
    boost::asio::awaitable<bool> wait();

private:
    bool rung_ = false;
    WaitList waiting_;
};

struct FlowState;

// What a relay moves into the stack in one step at most: bytes the application does not take yet
// wait in our memory, and a few such steps of one turn still leave as one super-segment. The
// handler road is offered no less into a busy connection, so that each acknowledgement does not
// cost a step of its own.
inline constexpr size_t kRelayStep = 8 * 1024;

// None: nothing to do before the flow's bell rings.
std::optional<Result<size_t>> flow_try_read(FlowState& f, boost::asio::mutable_buffer buf);
std::optional<Result<size_t>> flow_try_write(FlowState& f, boost::asio::const_buffer buf);
// The same steps for a relay that drives the flow by callbacks (proxy::HandlerEnd).
std::optional<Result<size_t>> flow_peek(const FlowState& f, boost::asio::mutable_buffer buf);
void flow_consume(FlowState& f, size_t n);
Result<size_t> flow_write_room(const FlowState& f);
// While a listener is set, it hears what would ring the flow's bells, and they stay silent.
void flow_listen(FlowState& f, proxy::HandlerEnd::Listener* listener);
Result<void> flow_shutdown(FlowState& f);
// Closes gracefully (a reset when unread data is left).
void flow_release(FlowState& f);
void flow_abort(FlowState& f);
size_t flow_buffered(const FlowState& f);
Bell& flow_read_bell(FlowState& f);
Bell& flow_write_bell(FlowState& f);

proxy::ProxyStream make_flow_stream(std::shared_ptr<FlowState> f, const boost::asio::any_io_executor& ex);
Error cancelled_error();

// What the stack's waits need of its state.
bool stack_closed(const TunStack::Impl& s);
std::optional<StackPacket> take_output(TunStack::Impl& s);
std::optional<AcceptedTcp> take_accepted(TunStack::Impl& s);
std::optional<StackDatagram> take_datagram(TunStack::Impl& s);
Bell& output_bell(TunStack::Impl& s);
Bell& accept_bell(TunStack::Impl& s);
Bell& udp_bell(TunStack::Impl& s);
// Runs the expired timeouts; gives how long to sleep and arms the timer for it.
boost::asio::steady_timer& arm_timers(TunStack::Impl& s);
// Whether a kick moved the deadline since the timer was armed (and clears it).
bool take_kick(TunStack::Impl& s);

}  // namespace korvane::tun::detail
