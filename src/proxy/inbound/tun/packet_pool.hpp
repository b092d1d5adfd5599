#pragma once
// Buffers for the packets that travel between the TUN tasks, taken again once every holder has let
// go: a super-segment of 64 KiB freed and allocated anew per packet lets the allocator trim its
// heap and fault the pages in again, which cost more than the packet's own work.
//
// Contract: used on one thread at a time (the TUN strand), so a buffer that only the pool holds
// is free.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proxy/udp_session.hpp"

namespace korvane::tun {

class PacketPool {
public:
    using Buffer = std::shared_ptr<std::vector<uint8_t>>;

    // Keeps at most `keep` buffers; past them, buffers are allocated for one packet.
    explicit PacketPool(size_t keep) : keep_(keep) {}

    // An empty buffer that keeps the room it had.
    Buffer take() {
        for (size_t tries = 0; tries < kept_.size(); ++tries) {
            Buffer& b = kept_[next_];
            next_ = (next_ + 1) % kept_.size();
            if (b.use_count() == 1) {
                b->clear();
                return b;
            }
        }
        auto b = std::make_shared<std::vector<uint8_t>>();
        if (kept_.size() < keep_) kept_.push_back(b);
        return b;
    }

    proxy::Payload copy(std::span<const uint8_t> bytes) {
        Buffer b = take();
        b->assign(bytes.begin(), bytes.end());
        return b;
    }

private:
    size_t keep_;
    size_t next_ = 0;
    std::vector<Buffer> kept_;
};

}  // namespace korvane::tun
