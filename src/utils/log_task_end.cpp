#include "utils/log_task_end.hpp"

#include <string>

#include "utils/log.hpp"

namespace korvane {

void log_task_exception(std::string_view target, std::string_view what, const std::exception_ptr& failure) {
    if (!failure) return;
    std::string text = "an exception of unknown type";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    KLOG_ERROR(target, "{} task ended with an exception: {}", what, text);
}

}  // namespace korvane
