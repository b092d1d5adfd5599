#pragma once
// A layer over one inner stream that passes every operation it does not change straight to it.

#include "proxy/stream.hpp"

namespace korvane::proxy {

// Reads, writes, flush and shutdown go to the inner stream unless the layer overrides them, and so
// do all of the inner stream's hints, whole: a layer overrides a hint only where it changes it (a
// prefix it holds, a header it adds). A layer that changes bytes must answer for every hint that
// would let the relay pass it by (`direct_path`, `handler_end`, `lends_writes`, `held_bytes`) or
// hide what it holds (`buffered`, `read_waiting`, `wait_readable`), and for `write_some_more`,
// which passes on to the inner stream's past the layer's own write_some. A gather write goes
// through the layer's own write_some (AsyncStream's default).
class ForwardingStream : public HintedStream {
public:
    explicit ForwardingStream(ProxyStream inner) : inner_(std::move(inner)) {}

    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override {
        return inner_->read_some(buf);
    }
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override {
        return inner_->write_some(buf);
    }
    boost::asio::awaitable<Result<void>> flush() override { return inner_->flush(); }
    boost::asio::awaitable<Result<void>> shutdown() override { return inner_->shutdown(); }

    bool direct_path(DirectPath& path) override { return inner_->direct_path(path); }
    HandlerEnd* handler_end(DirectPath& path) override { return inner_->handler_end(path); }
    boost::asio::awaitable<Result<size_t>> write_some_more(boost::asio::const_buffer buf) override {
        return inner_->write_some_more(buf);
    }
    bool is_write_vectored() const override { return false; }
    void close_with_reset() override { inner_->close_with_reset(); }
    size_t buffered() const override { return inner_->buffered(); }
    size_t relay_step_limit() const override { return inner_->relay_step_limit(); }
    bool idle_usable() override { return inner_->idle_usable(); }
    std::optional<Result<size_t>> read_waiting(boost::asio::mutable_buffer buf) override {
        return inner_->read_waiting(buf);
    }
    boost::asio::awaitable<Result<bool>> wait_readable() override { return inner_->wait_readable(); }
    bool lends_writes(DirectPath& path) override { return inner_->lends_writes(path); }
    boost::asio::awaitable<Result<std::unique_ptr<WriteLoan>>> lend_write() override { return inner_->lend_write(); }
    boost::asio::const_buffer held_bytes(DirectPath& path) override { return inner_->held_bytes(path); }
    void consume_held(size_t n) override { inner_->consume_held(n); }

protected:
    ProxyStream inner_;
};

}  // namespace korvane::proxy
