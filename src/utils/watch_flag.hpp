#pragma once
// A boolean whose latest value watchers follow: the sender sets it from any thread, each watcher
// waits for the next change, and the last sender gone closes it.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace korvane {

class WatchFlag {
    struct State;

public:
    class Receiver {
    public:
        Receiver(Receiver&& o) noexcept;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver();
        bool value() const;
        // The value after the next change; none once every sender is gone, or when the wait
        // was cancelled.
        boost::asio::awaitable<std::optional<bool>> changed();

    private:
        friend class WatchFlag;
        explicit Receiver(std::shared_ptr<State> s);
        std::shared_ptr<State> state_;
        uint64_t seen_;
    };

    // Copies share one sender.
    class Sender {
    public:
        Sender(const Sender&);
        Sender(Sender&&) noexcept = default;
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender();
        void set(bool value) const;
        bool has_receivers() const;
        Receiver subscribe() const;

    private:
        friend class WatchFlag;
        explicit Sender(std::shared_ptr<State> s);
        std::shared_ptr<State> state_;
    };

    struct Pair {
        Sender sender;
        Receiver receiver;
    };
    static Pair create(bool initial);
};

}  // namespace korvane
