// The replay filter of 2022 datagrams: each packet id once, reordering within the window, old
// ids refused, and the windows of a server's sessions apart.

#include "proxy/protocols/shadowsocks/packet_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::proxy::ss {
namespace {

constexpr uint64_t W = PacketWindow::kSize;

struct Step {
    uint64_t id;
    bool accepted;
};

TEST(PacketWindow, EachIdOnceWithinTheWindowAndOldOnesRefused) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"in order, each repeat refused", {{0, true}, {0, false}, {1, true}, {2, true}, {1, false}, {2, false}}},
        {"reordered within the window", {{10, true}, {7, true}, {9, true}, {8, true}, {7, false}, {11, true}}},
        {"the first id may be any", {{5000, true}, {4999, true}, {5000, false}}},
        {"the window's last id kept, the one before it too old",
         {{W + 100, true}, {101, true}, {100, false}, {101, false}}},
        {"a jump by the window's size forgets every id",
         {{3, true}, {3 + W, true}, {3, false}, {4, true}, {3 + W, false}}},
        {"ids the window moved over are still new",
         {{0, true}, {2, true}, {W - 1, true}, {W + 1, true}, {1, false}, {2, false}, {W, true}, {W, false}, {3, true}}},
        {"a jump less than the window clears only what it passes",
         {{100, true}, {90, true}, {100 + W - 5, true}, {100, false}, {96, true}, {95, false}, {90, false}, {99, true}}},
        {"near the end of the counter", {{UINT64_MAX - 1, true}, {UINT64_MAX, true}, {UINT64_MAX - 1, false},
                                         {UINT64_MAX, false}, {0, false}, {UINT64_MAX - W, false}}},
    };
    for (const auto& c : cases) {
        PacketWindow w;
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(w.accept(c.steps[i].id), c.steps[i].accepted) << c.name << ", step " << i << ", id " << c.steps[i].id;
    }
}

TEST(PacketWindow, ALongRunOfShuffledIdsPassesOnceEach) {
    PacketWindow w;
    // Pairs swapped (1 0 3 2 ...): every id reordered by one, all within the window.
    for (uint64_t i = 0; i < 10 * W; i += 2) {
        EXPECT_TRUE(w.accept(i + 1)) << i + 1;
        EXPECT_TRUE(w.accept(i)) << i;
    }
    for (uint64_t i = 9 * W + 1; i < 10 * W; ++i) EXPECT_FALSE(w.accept(i)) << i;
}

TEST(ServerSessionWindows, EachSessionHasItsOwnWindowAndTheTwoLatestAreKept) {
    ServerSessionWindows s;
    EXPECT_TRUE(s.accept(1, 0));
    EXPECT_FALSE(s.accept(1, 0));
    EXPECT_TRUE(s.accept(2, 0));   // a restarted server counts from 0 again
    EXPECT_FALSE(s.accept(1, 0));  // a late datagram of the old session is still told apart
    EXPECT_TRUE(s.accept(1, 1));
    EXPECT_FALSE(s.accept(2, 0));
    EXPECT_TRUE(s.accept(3, 0));  // the oldest session (1) gives its place
    EXPECT_FALSE(s.accept(2, 0));
    EXPECT_FALSE(s.accept(3, 0));
}

}  // namespace
}  // namespace korvane::proxy::ss
