/*
 * Fixes the number of slots at first use and sums them.
 */
#include "utils/worker_counter.hpp"

#include "utils/cpus.hpp"

namespace korvane {

size_t worker_slot_count() {
    static const size_t count = size_t{usable_cpu_count()} + 1;
    return count;
}

// Slot 0 stays with non-workers: of 5 slots, index 4 takes 1 + 4 % 4 = 1.
void set_worker_slot(size_t index) { detail::t_worker_slot = 1 + index % (worker_slot_count() - 1); }

WorkerCounter::WorkerCounter() : slots_(new Slot[worker_slot_count()]) {}

uint64_t WorkerCounter::load() const {
    uint64_t sum = 0;
    for (size_t i = 0, n = worker_slot_count(); i < n; ++i) sum += slots_[i].value.load(std::memory_order_relaxed);
    return sum;
}

}  // namespace korvane
