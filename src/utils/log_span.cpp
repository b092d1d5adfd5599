/*
 * Keeps a span's fields under a mutex and copies them out for each line logged, so a line shows
 * the values recorded by then.
 */
#include "utils/log_span.hpp"

namespace korvane::log {

LiveSpan::LiveSpan(std::string name, std::initializer_list<Declared> fields) : name_(std::move(name)) {
    fields_.reserve(fields.size());
    for (const auto& f : fields) fields_.emplace_back(f.name, f.value);
}

void LiveSpan::record(std::string_view field, std::string value) {
    std::lock_guard lock(mutex_);
    for (auto& [name, v] : fields_) {
        if (name == field) {
            v = std::move(value);
            return;
        }
    }
}

Span LiveSpan::snapshot() const {
    // No member function changes name_, so it is copied before the lock is taken.
    Span out{name_, {}};
    std::lock_guard lock(mutex_);
    for (const auto& [name, v] : fields_)
        if (v) out.fields.push_back(Field{std::string(name), *v});
    return out;
}

void emit_in(const LiveSpan* span, Level level, std::string_view target, const char* file, int line,
             std::string message) {
    if (span == nullptr) {
        emit(level, target, file, line, std::move(message));
        return;
    }
    // The copy lives in this stack frame, and emit gets only a view of it.
    Span s = span->snapshot();
    emit(level, target, file, line, std::move(message), std::span<const Span>(&s, 1));
}

}  // namespace korvane::log
