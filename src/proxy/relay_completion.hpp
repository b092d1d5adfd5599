#pragma once
// Whoever learns how a relay driven by handlers ended: a waiting caller's completion handler, or a
// callback. Shared by the relay's two handler roads.

#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>

#include "utils/error.hpp"

namespace korvane::proxy {

using RelayCounts = std::pair<uint64_t, uint64_t>;

struct RelayCompletion {
    virtual ~RelayCompletion() = default;
    virtual boost::asio::cancellation_slot slot() = 0;
    virtual void complete(Result<RelayCounts> r) = 0;
};

template <class H>
struct RelayCompletionOf final : RelayCompletion {
    explicit RelayCompletionOf(H h) : handler(std::move(h)) {}
    boost::asio::cancellation_slot slot() override { return boost::asio::get_associated_cancellation_slot(handler); }
    void complete(Result<RelayCounts> r) override {
        boost::asio::dispatch(boost::asio::append(std::move(handler), std::move(r)));
    }
    H handler;
};

struct RelayCallbackCompletion final : RelayCompletion {
    explicit RelayCallbackCompletion(std::function<void(Result<RelayCounts>)> f) : fn(std::move(f)) {}
    boost::asio::cancellation_slot slot() override { return {}; }
    // Never called inside the relay's start: the relay ends in a handler of its own.
    void complete(Result<RelayCounts> r) override { fn(std::move(r)); }
    std::function<void(Result<RelayCounts>)> fn;
};

}  // namespace korvane::proxy
