#pragma once
// A per-connection log span: a name and declared fields, some filled in later (the router records
// the routed target, rule and outbound once it has decided). The work of one connection runs on
// whatever worker thread resumes it, so the span is handed along explicitly, and every line
// logged through KLOG_SPAN carries its current fields.

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.hpp"

namespace korvane::log {

class LiveSpan {
public:
    struct Declared {
        std::string_view name;  // a literal: the span keeps only the view, there are many spans
        std::optional<std::string> value;  // none: declared without a value yet
    };
    LiveSpan(std::string name, std::initializer_list<Declared> fields);

    // Sets a declared field; a field the span does not declare is ignored.
    void record(std::string_view field, std::string value);
    // The name and the fields that have a value, in declaration order.
    Span snapshot() const;

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string_view, std::optional<std::string>>> fields_;
};

using SpanPtr = std::shared_ptr<LiveSpan>;

// Emits inside `span` (none: outside any span).
void emit_in(const LiveSpan* span, Level level, std::string_view target, const char* file, int line,
             std::string message);

}  // namespace korvane::log

#define KLOG_SPAN(span, level, target, ...)                                                     \
    do {                                                                                        \
        if (::korvane::log::enabled(level, target))                                             \
            ::korvane::log::emit_in(span, level, target, __FILE__, __LINE__,                    \
                                    ::korvane::log::format_message(__VA_ARGS__));               \
    } while (0)
