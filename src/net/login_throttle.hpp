#pragma once
// The one brake on password guessing, for every login korvane checks: the manager's, the control
// API's and the users of the HTTP, SOCKS5 and mixed inbounds. Checks from one peer wait for
// their turn: one at a time once the peer has failed lately, spaced by a delay that grows with
// its recent failures up to kLoginDelayCap, so parallel connections buy a guesser no more tries
// than one connection would. A quiet minute forgets them.
//
// A peer is its address and, for a loopback peer, the local account that owns its socket: on
// loopback every account of the machine shares one address, and the owner's right password must
// still be answered within the cap while another account guesses.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvane::net {

// What each recent failure of a peer adds to the wait before its next check, up to the cap: a
// mistyped password costs next to nothing, a thousand guesses half an hour.
inline constexpr std::chrono::milliseconds kLoginDelayStep{50};
inline constexpr std::chrono::milliseconds kLoginDelayCap{std::chrono::seconds(2)};
// How long a peer must stay without a failure for its failures to be forgotten.
inline constexpr std::chrono::seconds kLoginQuietTime{60};
// Checks of a peer without recent failures that may run at once (a browser's parallel requests).
inline constexpr size_t kLoginChecksAtOnce = 8;
// Attempts of one peer that may wait for their turn; more are refused without a check.
inline constexpr size_t kLoginWaitingPerPeer = 16;

struct LoginPeer {
    boost::asio::ip::address address;
    // The local account (user id) owning the peer's socket, for a loopback peer when known.
    std::optional<uint32_t> account;

    std::string key() const;
};

// The peer of a connection from `remote` to `local`.
LoginPeer login_peer(const boost::asio::ip::tcp::endpoint& remote, const boost::asio::ip::tcp::endpoint& local);

// The delay after `failures` recent failures: kLoginDelayStep for each, never more than
// kLoginDelayCap.
std::chrono::milliseconds login_delay(size_t failures);

// What the throttle decides, with the time given by its caller: pure, so it can be tested with
// a clock of the test's own.
class LoginLedger {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Ticket = uint64_t;

    // A place in the peer's line, or none when kLoginWaitingPerPeer wait already.
    std::optional<Ticket> enter(const std::string& peer, Time now);
    // Whether the ticket's check may run now (it then leaves the line and counts as running);
    // else the time to ask again.
    struct Answer {
        bool go = false;
        Time ask_again{};
    };
    Answer ask(const std::string& peer, Ticket ticket, Time now);
    // A waiting ticket gives up its place.
    void leave(const std::string& peer, Ticket ticket);
    // A check that ran has its verdict.
    void report(const std::string& peer, bool failed, Time now);

    size_t recent_failures(const std::string& peer, Time now);
    size_t peers() const { return peers_.size(); }

private:
    struct Peer {
        size_t failures = 0;
        Time last_failure{};
        Time next_turn{};
        size_t running = 0;
        Ticket next_ticket = 1;
        std::deque<Ticket> line;
    };
    Peer& find(const std::string& peer, Time now);
    void drop_if_idle(const std::string& peer);

    std::map<std::string, Peer, std::less<>> peers_;
};

class LoginThrottle;

// The right to check one attempt; the verdict goes to the throttle when it ends (no failure
// unless `failed` was called).
class LoginTurn {
public:
    LoginTurn(LoginThrottle* throttle, std::string peer) : throttle_(throttle), peer_(std::move(peer)) {}
    LoginTurn(LoginTurn&& other) noexcept
        : throttle_(std::exchange(other.throttle_, nullptr)), peer_(std::move(other.peer_)), failed_(other.failed_) {}
    LoginTurn& operator=(LoginTurn&& other) noexcept;
    ~LoginTurn();

    void failed() { failed_ = true; }

private:
    LoginThrottle* throttle_;
    std::string peer_;
    bool failed_ = false;
};

class LoginThrottle {
public:
    // The one throttle of the process.
    static LoginThrottle& shared();

    // Waits for the peer's turn. None when the peer has too many attempts waiting already (after
    // kLoginDelayCap), or the wait was cancelled: the attempt is then refused unchecked.
    boost::asio::awaitable<std::optional<LoginTurn>> turn(const LoginPeer& peer);

    size_t recent_failures(const LoginPeer& peer);

private:
    friend class LoginTurn;
    void report(const std::string& peer, bool failed);

    std::mutex mutex_;
    LoginLedger ledger_;
};

// What a proxy login needs of its connection. Without a throttle its check runs at once (the
// protocol's own tests).
struct LoginGate {
    LoginThrottle* throttle = nullptr;
    boost::asio::ip::tcp::endpoint remote, local;
};

// `check` run at the connection's turn, its verdict recorded: true when it passed. An attempt
// refused unchecked (too many of its peer's wait already) is false as well.
boost::asio::awaitable<bool> check_login(const LoginGate& gate, std::function<bool()> check);

}  // namespace korvane::net
