#pragma once
// Whoever learns how a relay driven by handlers ended (a waiting caller's completion handler, or a
// callback), and the outcome such a relay keeps until then. Shared by the relay's two handler roads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include "proxy/relay.hpp"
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

// A relay's side of its outcome, on its serialised executor `ex_`: a caller's cancellation and a
// RelayStop both reach stop_all there, and once both directions have ended `deliver` answers with
// operation_aborted when the caller gave up, else the first failure, else the counts.
class HandlerRelayOutcome {
protected:
    explicit HandlerRelayOutcome(std::shared_ptr<RelayStop> stop) : stop_(std::move(stop)) {}
    ~HandlerRelayOutcome() = default;

    // Stops every direction still running; called on `ex_` only.
    virtual void stop_all() = 0;

    // Once `ex_` and `completion_` are set, before anything runs.
    void attach_stops(const std::shared_ptr<HandlerRelayOutcome>& self);
    // The first failure ends the relay; the other direction only sees itself stopped.
    void note(Result<void> r);
    void deliver(RelayCounts counts);

    boost::asio::any_io_executor ex_;
    std::unique_ptr<RelayCompletion> completion_;
    std::shared_ptr<RelayStop> stop_;
    std::optional<Error> failure_;
    bool cancelled_ = false;
};

}  // namespace korvane::proxy
