#include "support/task_end.hpp"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace korvane::test {

void fail_on_task_exception(std::string_view what, const std::exception_ptr& failure) {
    if (!failure) return;
    std::string text = "an exception of unknown type";
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return;
        text = e.what();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    // gtest records failures from any thread, so a task on a runtime's worker fails its test too.
    ADD_FAILURE() << what << " task ended with an exception: " << text;
}

}  // namespace korvane::test
