#include "utils/log.hpp"

// Placeholder until the log pipeline lands: nothing is enabled.
namespace korvane::log {
bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, const char*, int, std::string, std::span<const Span>, std::span<const Field>) {}
void flush() {}
}  // namespace korvane::log
