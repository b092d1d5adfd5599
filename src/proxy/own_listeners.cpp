/*
 * Keeps a process-wide list of bound endpoints behind a mutex and checks addresses against it.
 * record_own_listener adds an entry and returns a handle whose deleter removes it; the lookups
 * compare ports and unmapped addresses, so an IPv4-mapped IPv6 address equals its IPv4 form.
 */
#include "proxy/own_listeners.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "utils/ip_unmapped.hpp"

namespace korvane::proxy {

namespace ip = boost::asio::ip;

namespace {

struct Listeners {
    std::mutex mutex;
    std::vector<ip::tcp::endpoint> bound;
};

Listeners& listeners() {
    static Listeners l;
    return l;
}

// An address of this machine is one a socket can be bound to.
bool is_local_address(const ip::address& a) {
    if (a.is_loopback() || a.is_unspecified()) return true;
    boost::asio::io_context io;
    ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(a.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
    // Port 0 lets the system pick a free port, so the result depends on the address and not on a
    // port being taken. No packet is sent.
    if (!ec) probe.bind(ip::udp::endpoint(a, 0), ec);
    return !ec;
}

}  // namespace

std::shared_ptr<const void> record_own_listener(const ip::tcp::endpoint& bound) {
    auto& l = listeners();
    {
        std::lock_guard lock(l.mutex);
        l.bound.push_back(bound);
    }
    return std::shared_ptr<const void>(&l, [bound](const void*) {
        auto& l = listeners();
        std::lock_guard lock(l.mutex);
        // Removes a single match, because equal endpoints may be recorded twice and each handle
        // stands for one entry.
        for (auto it = l.bound.begin(); it != l.bound.end(); ++it) {
            if (*it == bound) {
                l.bound.erase(it);
                break;
            }
        }
    });
}

bool is_own_listener(const SocketAddr& addr) {
    const ip::address target = unmapped(addr.ip);
    bool on_unspecified = false;
    {
        auto& l = listeners();
        std::lock_guard lock(l.mutex);
        for (const auto& ep : l.bound) {
            if (ep.port() != addr.port) continue;
            const ip::address at = unmapped(ep.address());
            if (at == target) return true;
            // A listener on :: takes IPv4 too.
            if (at.is_unspecified() && (at.is_v6() || target.is_v4())) on_unspecified = true;
        }
    }
    // The socket probe runs after the lock is released, and only when no exact match was found.
    return on_unspecified && is_local_address(target);
}

bool is_arrival_address(const TargetAddr& target, const std::optional<SocketAddr>& arrived_at) {
    const SocketAddr* sa = target.as_socket();
    return sa && arrived_at && sa->port == arrived_at->port && unmapped(sa->ip) == unmapped(arrived_at->ip);
}

}  // namespace korvane::proxy
