#pragma once
// What a many-sender, many-receiver channel keeps of its two ends: the mutex that guards its state,
// how many senders and receivers are alive, and its waiting receivers, whom the last sender's going
// wakes so that they see the channel closed.

#include <cstddef>
#include <mutex>

#include "utils/wait_list.hpp"

namespace korvane {

struct ChannelEnds {
    std::mutex mutex;
    size_t senders = 0;
    size_t receivers = 0;
    ThreadSafeWaitList waiting;  // each wait in the frame of its waiting coroutine

    void sender_added() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void sender_dropped() {
        std::lock_guard lock(mutex);
        if (--senders == 0) waiting.notify_all();
    }
    void receiver_dropped() {
        std::lock_guard lock(mutex);
        --receivers;
    }
};

}  // namespace korvane
