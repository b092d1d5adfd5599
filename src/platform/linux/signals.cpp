/*
 * Makes writing to a closed pipe or socket fail with EPIPE, not kill the process.
 */
#include "platform/signals.hpp"

#include <csignal>

namespace korvane::platform {

void ignore_broken_pipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace korvane::platform
