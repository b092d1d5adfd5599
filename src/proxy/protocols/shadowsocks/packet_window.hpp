#pragma once
// The receive-side replay filter of the 2022 UDP form: a datagram carries its sending session's
// id and a packet id that counts up, so a repeated or a very old id is a replay. Pure code.

#include <array>
#include <cstdint>
#include <optional>

namespace korvane::proxy::ss {

// The packet ids of one sending session: each id passes once, in any order, as long as it is
// within the last kSize ids of the highest one seen.
class PacketWindow {
public:
    static constexpr uint64_t kSize = 2048;

    // True, and the id taken, for an id not seen before and not older than the window; false
    // for a repeat or an id that has fallen out of it.
    bool accept(uint64_t id);

private:
    bool test_and_set(uint64_t id);
    void clear(uint64_t id) { bits_[(id % kSize) / 64] &= ~(uint64_t{1} << (id % 64)); }

    std::array<uint64_t, kSize / 64> bits_{};
    uint64_t top_ = 0;  // the highest id taken
    bool empty_ = true;
};

// The windows of the server sessions a client session hears from. A server that restarts starts
// a new session while datagrams of its old one may still be on their way, so the newest two
// sessions keep their windows; a third one takes the place of the older of them.
class ServerSessionWindows {
public:
    bool accept(uint64_t server_session_id, uint64_t packet_id);

private:
    struct Entry {
        uint64_t session = 0;
        PacketWindow window;
    };
    std::optional<Entry> current_;
    std::optional<Entry> previous_;
};

}  // namespace korvane::proxy::ss
