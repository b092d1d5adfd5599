#pragma once
// Which fake addresses are still promised to their names: an answer holds its address until
// its TTL has run, a connection to it for as long as it lives.

#include <chrono>
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvane::dns {

// One family's addresses in the order they were last handed out, the oldest first. Not
// thread-safe: its owner guards it.
class FakeLeases {
public:
    using Clock = std::chrono::steady_clock;

    // `addr` was handed out again: promised until `until`, now the newest.
    void renew(const std::string& addr, Clock::time_point until);
    bool known(const std::string& addr) const { return by_addr_.contains(addr); }
    size_t size() const { return by_addr_.size(); }
    // The address handed out longest ago whose TTL has run by `now` and that no connection
    // holds; none when every address is still promised.
    std::optional<std::string> oldest_free(Clock::time_point now) const;
    // A connection uses `addr` (known or not): it stays taken until release.
    void hold(const std::string& addr);
    void release(const std::string& addr);

private:
    struct Lease {
        std::string addr;
        Clock::time_point until;
        uint32_t holds = 0;
    };
    std::list<Lease> order_;
    std::unordered_map<std::string, std::list<Lease>::iterator> by_addr_;
};

}  // namespace korvane::dns
