#pragma once
// A layer over one inner stream that passes every operation it does not change straight to it.

#include "proxy/stream.hpp"

namespace korvane::proxy {

// Reads, writes, flush, shutdown, reset and the bytes already buffered go to the inner stream
// unless the layer overrides them. Four answers are deliberately not passed on, since only the
// layer can give them: `direct_path` (false: the relay may skip a layer only when it says it
// only watches bytes), `idle_usable`, `read_waiting` and `wait_readable` (a layer that holds
// bytes of its own would hide them). A gather write and a write_some_more go through the layer's own write_some
// (AsyncStream's defaults), so a layer that changes writes changes every one of them; a layer that
// passes writes unchanged passes write_some_more on itself.
class ForwardingStream : public AsyncStream {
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
    void close_with_reset() override { inner_->close_with_reset(); }
    size_t buffered() const override { return inner_->buffered(); }

protected:
    ProxyStream inner_;
};

}  // namespace korvane::proxy
