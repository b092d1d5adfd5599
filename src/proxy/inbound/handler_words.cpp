/*
 * Turns a handler's error into one log line, wrapping it in the failure's context first when there
 * is one.
 */
#include "proxy/inbound/handler_words.hpp"

#include "utils/log.hpp"
#include "utils/log_span.hpp"

namespace korvane::proxy {

using log::Level;

void log_connection_failure(const log::LiveSpan* span, const HandlerWords& words, const FailureWords& failure,
                            Error error) {
    if (!failure.context.empty()) error = std::move(error).context(std::string(failure.context));
    // Without causes, the error is rebuilt from its message alone.
    KLOG_SPAN(span, Level::Error, words.log_target, "{}: {}", failure.line,
              failure.with_causes ? log::report(error) : log::report(Error(error.message())));
}

}  // namespace korvane::proxy
