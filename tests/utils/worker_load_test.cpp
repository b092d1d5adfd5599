#include "utils/worker_load.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "utils/runtime.hpp"

namespace korvane {
namespace {

TEST(PlaceByLoad, TakesTheWorkerHoldingFewestAndTheAcceptingOneAmongEquals) {
    struct Case {
        std::vector<size_t> held;
        std::optional<size_t> own;
        size_t placed;
    };
    const Case cases[] = {
        {{0}, std::nullopt, 0},
        {{0, 0, 0}, std::nullopt, 0},
        {{0, 0, 0}, 2, 2},
        {{3, 1, 2}, std::nullopt, 1},
        {{3, 1, 2}, 0, 1},  // the accepting worker holds more: handed over
        {{2, 1, 1}, 2, 2},
        {{2, 1, 1}, 0, 1},
        {{5, 5, 4}, 7, 2},  // an index beyond the workers is no worker
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.held) + " own " + (c.own ? std::to_string(*c.own) : "none"));
        EXPECT_EQ(place_by_load(c.held, c.own), c.placed);
    }
}

std::vector<size_t> held_by_each(Runtime& rt) {
    std::vector<size_t> out;
    for (size_t i = 0; i < rt.worker_count(); ++i) out.push_back(rt.connections_held(i));
    return out;
}

// A burst is spread as it is placed, and connections that end make room where they ended.
TEST(PlaceByLoad, TheRuntimeCountsEachConnectionUntilItsLeaseGoes) {
    auto rt = Runtime::build(3).value();
    std::vector<Runtime::Placement> placed;
    for (int i = 0; i < 7; ++i) placed.push_back(rt->place_connection(1));
    EXPECT_EQ(held_by_each(*rt), (std::vector<size_t>{2, 3, 2}));
    EXPECT_EQ(placed[0].worker, 1u);

    // Worker 2's connections end, and one of worker 1's moves its lease elsewhere whole.
    std::vector<ConnectionLease> kept;
    for (auto& p : placed) {
        if (p.worker == 2) p.lease = ConnectionLease();
        if (p.worker == 1 && kept.empty()) kept.push_back(std::move(p.lease));
    }
    EXPECT_EQ(held_by_each(*rt), (std::vector<size_t>{2, 3, 0}));
    for (int i = 0; i < 3; ++i) placed.push_back(rt->place_connection(0));
    EXPECT_EQ(held_by_each(*rt), (std::vector<size_t>{3, 3, 2}));
    EXPECT_EQ(placed.back().worker, 0u);
    EXPECT_EQ(&rt->worker(placed.back().worker), placed.back().io);

    placed.clear();
    EXPECT_EQ(held_by_each(*rt), (std::vector<size_t>{0, 1, 0}));
    kept.clear();
    EXPECT_EQ(held_by_each(*rt), (std::vector<size_t>{0, 0, 0}));
}

}  // namespace
}  // namespace korvane
