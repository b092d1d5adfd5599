#include "net/login_throttle.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/net.hpp"
#include "utils/ip_unmapped.hpp"

namespace korvane::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// How often a waiting attempt looks again while the check before it still runs.
constexpr auto kRecheck = std::chrono::milliseconds(20);
}  // namespace

std::string LoginPeer::key() const {
    if (account) return fmt::format("{} uid {}", address.to_string(), *account);
    return address.to_string();
}

LoginPeer login_peer(const asio::ip::tcp::endpoint& remote, const asio::ip::tcp::endpoint& local) {
    LoginPeer peer{unmapped(remote.address()), std::nullopt};
    // Every local account shares the loopback address; its socket's owner tells them apart.
    if (peer.address.is_loopback()) peer.account = platform::tcp_socket_owner(remote, local);
    return peer;
}

std::chrono::milliseconds login_delay(size_t failures) {
    const auto most = static_cast<size_t>(kLoginDelayCap / kLoginDelayStep);
    return kLoginDelayStep * static_cast<std::chrono::milliseconds::rep>(std::min(failures, most));
}

LoginLedger::Peer& LoginLedger::find(const std::string& peer, Time now) {
    Peer& p = peers_[peer];
    if (p.failures > 0 && now - p.last_failure >= kLoginQuietTime) p.failures = 0;
    return p;
}

void LoginLedger::drop_if_idle(const std::string& peer) {
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.failures == 0 && it->second.running == 0 && it->second.line.empty())
        peers_.erase(it);
}

std::optional<LoginLedger::Ticket> LoginLedger::enter(const std::string& peer, Time now) {
    Peer& p = find(peer, now);
    if (p.line.size() >= kLoginWaitingPerPeer) return std::nullopt;
    Ticket t = p.next_ticket++;
    p.line.push_back(t);
    return t;
}

LoginLedger::Answer LoginLedger::ask(const std::string& peer, Ticket ticket, Time now) {
    Peer& p = find(peer, now);
    Answer wait{false, now + kRecheck};
    if (p.line.empty() || p.line.front() != ticket) return wait;
    if (p.failures == 0) {
        // No guessing seen lately: checks run side by side, a few at a time.
        if (p.running >= kLoginChecksAtOnce) return wait;
    } else {
        // One check at a time, each after the delay the last failure set.
        if (p.running > 0) return wait;
        if (now < p.next_turn) return {false, p.next_turn};
    }
    p.line.pop_front();
    ++p.running;
    return {true, now};
}

void LoginLedger::leave(const std::string& peer, Ticket ticket) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    auto& line = it->second.line;
    line.erase(std::remove(line.begin(), line.end(), ticket), line.end());
    drop_if_idle(peer);
}

void LoginLedger::report(const std::string& peer, bool failed, Time now) {
    Peer& p = find(peer, now);
    if (p.running > 0) --p.running;
    if (failed) {
        ++p.failures;
        p.last_failure = now;
        p.next_turn = now + login_delay(p.failures);
    }
    drop_if_idle(peer);
}

size_t LoginLedger::recent_failures(const std::string& peer, Time now) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return 0;
    size_t failures = find(peer, now).failures;
    drop_if_idle(peer);
    return failures;
}

LoginTurn& LoginTurn::operator=(LoginTurn&& other) noexcept {
    if (this == &other) return *this;
    if (throttle_) throttle_->report(peer_, failed_);
    throttle_ = std::exchange(other.throttle_, nullptr);
    peer_ = std::move(other.peer_);
    failed_ = other.failed_;
    return *this;
}

LoginTurn::~LoginTurn() {
    if (throttle_) throttle_->report(peer_, failed_);
}

LoginThrottle& LoginThrottle::shared() {
    static LoginThrottle throttle;
    return throttle;
}

asio::awaitable<std::optional<LoginTurn>> LoginThrottle::turn(const LoginPeer& peer) {
    // A place in the line, given up however the wait ends (its task cancelled or destroyed), so
    // that a waiter gone never blocks the line.
    struct Place {
        LoginThrottle& throttle;
        std::string key;
        std::optional<LoginLedger::Ticket> ticket;
        ~Place() {
            if (!ticket) return;
            std::lock_guard lock(throttle.mutex_);
            throttle.ledger_.leave(key, *ticket);
        }
    };
    Place place{*this, peer.key(), std::nullopt};
    {
        std::lock_guard lock(mutex_);
        place.ticket = ledger_.enter(place.key, Clock::now());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (!place.ticket) {
        // Refused unchecked, but not at once: a guesser's surplus connections would otherwise
        // spin through refusals as fast as it can open them.
        timer.expires_after(kLoginDelayCap);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return std::nullopt;
    }
    // Every wait ends: the checks before this one end with their connections' own deadlines,
    // and a peer's line is short.
    for (;;) {
        LoginLedger::Answer answer;
        {
            std::lock_guard lock(mutex_);
            answer = ledger_.ask(place.key, *place.ticket, Clock::now());
        }
        if (answer.go) {
            place.ticket.reset();
            LoginTurn granted(this, place.key);
            co_return std::optional<LoginTurn>(std::move(granted));
        }
        timer.expires_at(answer.ask_again);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
    }
}

size_t LoginThrottle::recent_failures(const LoginPeer& peer) {
    std::lock_guard lock(mutex_);
    return ledger_.recent_failures(peer.key(), Clock::now());
}

void LoginThrottle::report(const std::string& peer, bool failed) {
    std::lock_guard lock(mutex_);
    ledger_.report(peer, failed, Clock::now());
}

asio::awaitable<bool> check_login(const LoginGate& gate, std::function<bool()> check) {
    if (!gate.throttle) {
        bool passed = check();
        co_return passed;
    }
    LoginPeer peer = login_peer(gate.remote, gate.local);
    std::optional<LoginTurn> turn = co_await gate.throttle->turn(peer);
    if (!turn) co_return false;
    bool passed = check();
    if (!passed) turn->failed();
    co_return passed;
}

}  // namespace korvane::net
