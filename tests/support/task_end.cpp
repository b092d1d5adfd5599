#include "support/task_end.hpp"

#include <gtest/gtest.h>

#include "utils/log_task_end.hpp"

namespace korvane::test {

void fail_on_task_exception(std::string_view what, const std::exception_ptr& failure) {
    // gtest records failures from any thread, so a task on a runtime's worker fails its test too.
    if (auto text = task_failure_text(failure)) ADD_FAILURE() << what << " task ended with an exception: " << *text;
}

}  // namespace korvane::test
