#pragma once
// A stream that first hands out bytes already taken from its inner stream, then reads on from it.

#include <cstdint>
#include <vector>

#include "proxy/forwarding_stream.hpp"

namespace korvane::proxy {

class PrefixedStream final : public ForwardingStream {
public:
    PrefixedStream(ProxyStream inner, std::vector<uint8_t> prefix)
        : ForwardingStream(std::move(inner)), prefix_(std::move(prefix)) {}

    // A read served from the prefix never touches the inner stream, even when it leaves room.
    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override;
    // Only once the prefix is out; before, a read serves it.
    std::optional<Result<size_t>> read_waiting(boost::asio::mutable_buffer buf) override {
        if (consumed_ != prefix_.size()) return std::nullopt;
        return inner_->read_waiting(buf);
    }
    // At once while the prefix lasts.
    boost::asio::awaitable<Result<bool>> wait_readable() override;
    // Only once the prefix is out: the relay would not hand it on.
    bool direct_path(DirectPath& path) override { return consumed_ == prefix_.size() && inner_->direct_path(path); }
    HandlerEnd* handler_end(DirectPath& path) override {
        return consumed_ == prefix_.size() ? inner_->handler_end(path) : nullptr;
    }
    size_t buffered() const override { return prefix_.size() - consumed_ + inner_->buffered(); }
    // Only once the prefix is out: it comes first.
    boost::asio::const_buffer held_bytes(DirectPath& path) override {
        return consumed_ == prefix_.size() ? inner_->held_bytes(path) : boost::asio::const_buffer();
    }

private:
    std::vector<uint8_t> prefix_;
    size_t consumed_ = 0;  // the front of prefix_ already handed out
};

}  // namespace korvane::proxy
