#pragma once
// The relays of routed connections that are running, so that korvane's own stop can cut them. A
// relay left to the end of the process would have its sockets closed by the system, with a Fin:
// its client would take a transfer cut short for a whole one. Cut, both of its sides are reset.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "proxy/relay.hpp"

namespace korvane::proxy {

class LiveRelays {
public:
    struct Entry {
        std::shared_ptr<RelayStop> stop;
        std::atomic<bool> cut{false};
    };

    // While it is held, the relay that `stop` ends is counted as running; a cut stops it and
    // marks it cut. Dropped once the relay has ended and its streams are gone.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();
        // Whether a cut stopped the relay.
        bool cut() const { return entry_ && entry_->cut.load(); }

    private:
        friend class LiveRelays;
        void reset();
        std::shared_ptr<Entry> entry_;
        size_t shard_ = 0;
        std::list<std::shared_ptr<Entry>>::iterator at_;
    };

    // A relay that registers after the cut is cut at once.
    static Registration add(std::shared_ptr<RelayStop> stop);
    // Cuts every running relay and every later one, and completes once all have ended or `limit`
    // has passed. Gives how many were still running then.
    static boost::asio::awaitable<size_t> cut_all(std::chrono::milliseconds limit);
    static size_t running();
    // Relays register uncut again: for a process that runs relays after a cut (the tests).
    static void reopen();
};

}  // namespace korvane::proxy
