#include "proxy/protocols/shadowsocks/packet_window.hpp"

namespace korvane::proxy::ss {

bool PacketWindow::test_and_set(uint64_t id) {
    uint64_t& word = bits_[(id % kSize) / 64];
    uint64_t bit = uint64_t{1} << (id % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
}

bool PacketWindow::accept(uint64_t id) {
    if (empty_) {
        empty_ = false;
        top_ = id;
        return test_and_set(id);
    }
    if (id > top_) {
        // The ids the window moves over have not been seen: their slots are cleared for them.
        if (id - top_ >= kSize) {
            bits_.fill(0);
        } else {
            for (uint64_t gone = top_ + 1; gone != id; ++gone) clear(gone);
            clear(id);
        }
        top_ = id;
        return test_and_set(id);
    }
    if (top_ - id >= kSize) return false;
    return test_and_set(id);
}

bool ServerSessionWindows::accept(uint64_t server_session_id, uint64_t packet_id) {
    if (current_ && current_->session == server_session_id) return current_->window.accept(packet_id);
    if (previous_ && previous_->session == server_session_id) return previous_->window.accept(packet_id);
    previous_ = std::move(current_);
    current_ = Entry{};  // clang 16 refuses emplace() of a nested aggregate with default member initialisers
    current_->session = server_session_id;
    return current_->window.accept(packet_id);
}

}  // namespace korvane::proxy::ss
