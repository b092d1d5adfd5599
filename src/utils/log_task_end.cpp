#include "utils/log_task_end.hpp"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "utils/log.hpp"

namespace korvane {

std::optional<std::string> task_failure_text(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // A task told to stop unwinds by throwing operation_aborted: that is how it ends, not a fault.
        if (e.code() == boost::asio::error::operation_aborted) return std::nullopt;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "an exception of unknown type";
}

void log_task_exception(std::string_view target, std::string_view what, const std::exception_ptr& failure) {
    if (auto text = task_failure_text(failure)) KLOG_ERROR(target, "{} task ended with an exception: {}", what, *text);
}

}  // namespace korvane
