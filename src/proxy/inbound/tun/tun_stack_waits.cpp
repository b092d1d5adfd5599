// The stack's waits: every coroutine of the stack lives here, apart from lwIP's headers.
#include "proxy/inbound/tun/tun_stack_parts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::tun {

namespace asio = boost::asio;
using asio::awaitable;

namespace detail {

namespace {
awaitable<bool> rung_already() { co_return true; }
}  // namespace

// Not a coroutine itself: a waiting task keeps only the list's frame, not one of ours around it.
awaitable<bool> Bell::wait() {
    if (std::exchange(rung_, false)) return rung_already();
    return waiting_.wait();
}

namespace {

// An accepted TCP connection of the stack; received data waits in the stack until read. Against
// a plain socket the relay drives it by the stack's callbacks: no task, no buffer while it idles.
class TcpFlowStream final : public proxy::HintedStream, private proxy::HandlerEnd {
public:
    TcpFlowStream(std::shared_ptr<FlowState> f, const asio::any_io_executor& ex) : f_(std::move(f)), ex_(ex) {}
    ~TcpFlowStream() override {
        flow_listen(*f_, nullptr);
        flow_release(*f_);
    }

    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        for (;;) {
            if (auto r = flow_try_read(*f_, buf)) co_return std::move(*r);
            if (!co_await flow_read_bell(*f_).wait()) co_return cancelled_error();
        }
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        for (;;) {
            if (auto r = flow_try_write(*f_, buf)) co_return std::move(*r);
            if (!co_await flow_write_bell(*f_).wait()) co_return cancelled_error();
        }
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return flow_shutdown(*f_); }
    void close_with_reset() override { flow_abort(*f_); }
    size_t buffered() const override { return flow_buffered(*f_); }
    size_t relay_step_limit() const override { return kRelayStep; }
    proxy::HandlerEnd* handler_end(proxy::DirectPath&) override { return this; }

private:
    asio::any_io_executor executor() const override { return ex_; }
    std::optional<Result<size_t>> peek(asio::mutable_buffer buf) override { return flow_peek(*f_, buf); }
    void consume(size_t n) override { flow_consume(*f_, n); }
    Result<size_t> write_room() override { return flow_write_room(*f_); }
    std::optional<Result<size_t>> try_write(asio::const_buffer buf) override { return flow_try_write(*f_, buf); }
    Result<void> shutdown_send() override { return flow_shutdown(*f_); }
    void listen(Listener* listener) override { flow_listen(*f_, listener); }

    std::shared_ptr<FlowState> f_;
    asio::any_io_executor ex_;
};

}  // namespace

proxy::ProxyStream make_flow_stream(std::shared_ptr<FlowState> f, const asio::any_io_executor& ex) {
    return std::make_unique<TcpFlowStream>(std::move(f), ex);
}

Error cancelled_error() { return Error::from_code(std::make_error_code(std::errc::operation_canceled)); }

}  // namespace detail

using namespace detail;

awaitable<std::optional<StackPacket>> TunStack::next_output() {
    for (;;) {
        if (auto p = take_output(*impl_)) co_return p;
        if (stack_closed(*impl_)) co_return std::nullopt;
        if (!co_await output_bell(*impl_).wait()) co_return std::nullopt;
    }
}

awaitable<std::optional<AcceptedTcp>> TunStack::accept() {
    for (;;) {
        if (auto a = take_accepted(*impl_)) co_return a;
        if (stack_closed(*impl_)) co_return std::nullopt;
        if (!co_await accept_bell(*impl_).wait()) co_return std::nullopt;
    }
}

awaitable<Result<StackDatagram>> TunStack::recv_udp() {
    for (;;) {
        if (auto d = take_datagram(*impl_)) {
            Result<StackDatagram> r(std::move(*d));
            co_return r;
        }
        if (stack_closed(*impl_)) co_return Error("recv_from udp socket faied: tx closed");
        if (!co_await udp_bell(*impl_).wait()) co_return cancelled_error();
    }
}

awaitable<void> TunStack::run_timers() {
    for (;;) {
        auto& timer = arm_timers(*impl_);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A kick moved the deadline: that re-arm cancelled this wait, the loop sleeps anew.
        if (ec && !take_kick(*impl_)) co_return;
    }
}

}  // namespace korvane::tun
