#include "dns/fake_leases.hpp"

namespace korvane::dns {

void FakeLeases::renew(const std::string& addr, Clock::time_point until) {
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end()) {
        order_.push_back(Lease{addr, until, 0});
        by_addr_.emplace(addr, std::prev(order_.end()));
        return;
    }
    it->second->until = until;
    order_.splice(order_.end(), order_, it->second);
}

std::optional<std::string> FakeLeases::oldest_free(Clock::time_point now) const {
    // Every TTL is the same, so the first unheld lease that still runs ends the search: all
    // after it were handed out later.
    for (const auto& lease : order_) {
        if (lease.holds > 0) continue;
        if (lease.until > now) return std::nullopt;
        return lease.addr;
    }
    return std::nullopt;
}

void FakeLeases::hold(const std::string& addr) {
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end()) {
        // Handed out before this run: as old as can be, but taken while the connection lives.
        order_.push_front(Lease{addr, Clock::time_point{}, 0});
        it = by_addr_.emplace(addr, order_.begin()).first;
    }
    ++it->second->holds;
}

void FakeLeases::release(const std::string& addr) {
    if (auto it = by_addr_.find(addr); it != by_addr_.end() && it->second->holds > 0) --it->second->holds;
}

}  // namespace korvane::dns
