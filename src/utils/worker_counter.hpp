#pragma once
// Counters that every connection touches, kept per worker thread and summed when read: a worker
// adds to a cache line of its own, so relayed bytes never bounce one line between the cores.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane {

namespace detail {
// 1 + the index of the worker that runs on this thread, 0 on every other thread; set by the runtime.
inline thread_local size_t t_worker_slot = 0;
}  // namespace detail

// Slots of a per-worker value: one per usable CPU (the runtime's default worker count) and one
// shared by every thread that is not a worker. Fixed at first use.
size_t worker_slot_count();

// The slot of the calling thread, below worker_slot_count().
inline size_t worker_slot() { return detail::t_worker_slot; }

// Marks the calling thread as worker `index` (the runtime's own threads only). A runtime with more
// workers than slots shares slots between them, which stays correct: every slot is atomic.
void set_worker_slot(size_t index);

// A sum of per-worker parts: single additions from any thread; reads add the parts up, so a reader
// sees each worker's additions whole but not one instant across all of them.
class WorkerCounter {
public:
    WorkerCounter();
    WorkerCounter(const WorkerCounter&) = delete;
    WorkerCounter& operator=(const WorkerCounter&) = delete;

    WorkerCounter& operator+=(uint64_t n) {
        slots_[worker_slot()].value.fetch_add(n, std::memory_order_relaxed);
        return *this;
    }
    // Parts wrap on their own (a connection may end on another thread); the sum is exact.
    WorkerCounter& operator-=(uint64_t n) {
        slots_[worker_slot()].value.fetch_sub(n, std::memory_order_relaxed);
        return *this;
    }
    uint64_t load() const;
    operator uint64_t() const { return load(); }

private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> value{0};
    };
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace korvane
