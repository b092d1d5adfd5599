#pragma once
// A broadcast of payload-less notifications with a bounded backlog. Sending never blocks and
// works from any thread; a receiver that falls more than `capacity` behind learns it lagged.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvane {

class ChangeBroadcast {
    struct State;

public:
    enum class Recv { Notified, Lagged, Closed };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver();
        // The next notification. Lagged skips to the oldest one still kept; Closed once every
        // sender is gone and nothing is left to receive. Between two calls the receiver holds
        // nothing of any io_context, so it may outlive the one it last waited on.
        boost::asio::awaitable<Recv> recv();

    private:
        friend class ChangeBroadcast;
        Receiver(std::shared_ptr<State> s, uint64_t next);
        std::shared_ptr<State> state_;
        uint64_t next_;
    };

    // Copies share one sender; the channel closes when the last copy is dropped.
    class Sender {
    public:
        Sender(const Sender&);
        Sender(Sender&&) noexcept = default;
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender();
        // False when no receiver exists (the notification goes nowhere).
        bool send() const;
        Receiver subscribe() const;

    private:
        friend class ChangeBroadcast;
        explicit Sender(std::shared_ptr<State> s);
        std::shared_ptr<State> state_;
    };

    // A new channel; its first receiver comes with it.
    struct Pair {
        Sender sender;
        Receiver receiver;
    };
    static Pair create(size_t capacity);
};

}  // namespace korvane
