#pragma once
// Connections each worker holds, so that the next one goes where fewest are. Which loop the system
// wakes for a client says nothing of the load: an idle moment of every loop sends a burst of
// clients to one of them, and a connection never moves once placed.

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

namespace korvane {

// The worker for the next connection: one holding fewest. Among equals `own` (the accepting
// worker, which runs it without a hand-over to another thread), else the first.
size_t place_by_load(std::span<const size_t> held, std::optional<size_t> own);

// One connection counted on its worker from placement until the lease goes with the connection's
// socket. Counts are written by the placing and the ending thread alike, once a connection.
class ConnectionLease {
public:
    ConnectionLease() = default;
    explicit ConnectionLease(std::atomic<size_t>& held) : held_(&held) { held.fetch_add(1, std::memory_order_relaxed); }
    // For a count that the caller has raised itself.
    struct Counted {};
    ConnectionLease(std::atomic<size_t>& held, Counted) : held_(&held) {}
    ConnectionLease(ConnectionLease&& o) noexcept : held_(std::exchange(o.held_, nullptr)) {}
    ConnectionLease& operator=(ConnectionLease&& o) noexcept {
        if (this != &o) {
            release();
            held_ = std::exchange(o.held_, nullptr);
        }
        return *this;
    }
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ~ConnectionLease() { release(); }

private:
    void release() {
        if (held_) held_->fetch_sub(1, std::memory_order_relaxed);
        held_ = nullptr;
    }
    std::atomic<size_t>* held_ = nullptr;
};

}  // namespace korvane
