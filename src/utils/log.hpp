#pragma once
// Structured logging: level, target (module path under "korvane"), source position,
// message, fields and the spans the event lies in. The pipeline is installed once
// by the log set-up; before that every event goes nowhere.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace korvane::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
    std::string name;
    std::string value;
};

struct Span {
    std::string name;
    std::vector<Field> fields;
};

// Cheap check made before a message is formatted.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, const char* file, int line, std::string message,
          std::span<const Span> spans = {}, std::span<const Field> fields = {});

// Writes out every queued file line and flushes; called before the process ends.
void flush();

}  // namespace korvane::log

#define KLOG(level, target, ...)                                                               \
    do {                                                                                       \
        if (::korvane::log::enabled(level, target))                                            \
            ::korvane::log::emit(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    } while (0)

#define KLOG_TRACE(target, ...) KLOG(::korvane::log::Level::Trace, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::korvane::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::korvane::log::Level::Info, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::korvane::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KLOG(::korvane::log::Level::Error, target, __VA_ARGS__)
