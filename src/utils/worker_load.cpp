/*
 * Scans once; the strict comparison keeps the first of equals, and an empty span gives 0.
 */
#include "utils/worker_load.hpp"

namespace korvane {

size_t place_by_load(std::span<const size_t> held, std::optional<size_t> own) {
    size_t best = 0;
    for (size_t i = 1; i < held.size(); ++i)
        if (held[i] < held[best]) best = i;
    if (own && *own < held.size() && held[*own] == held[best]) return *own;
    return best;
}

}  // namespace korvane
