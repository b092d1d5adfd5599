#pragma once
// Structured logging: level, target (module path under "korvane"), source position,
// message, fields and the spans the event lies in. The pipeline is installed once
// by the log set-up; before that every event goes nowhere.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace korvane {
class Error;
}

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

// Text in a log line is data, whoever sent it: a domain, an Alert text or a header must not end
// the line, start a forged one, or reach a terminal as an escape sequence. So every argument of a
// message, and every field value, is written with its control characters escaped:
//   LF, CR, TAB           \n \r \t
//   other C0, ESC, DEL    \x00 .. \x1f, \x7f   (ESC is \x1b)
//   C1 (U+0080..U+009F)   \u{80} .. \u{9f}
//   bytes that are not UTF-8   \xNN
// Everything else, the backslash included, stays as it is. Only the message's own text (the
// format string) and the form of a report (log::report) bring line breaks.
void escape_control_into(std::string_view text, std::string& out);
std::string escape_control(std::string_view text);

// An argument as the log writes it: formatted as it would be, then escaped.
template <class T>
struct Escaped {
    const T& value;
};
struct EscapedText {
    std::string_view text;
};

// An error in the report form (the message; then "Caused by:" and each cause on a line of its
// own), with the message and every cause escaped. The argument of messages that show a report.
struct Report {
    std::string text;
};
Report report(const Error& error);

namespace detail {

template <class T>
decltype(auto) escaped_arg(const T& v) {
    if constexpr (std::is_same_v<T, char>) {
        return EscapedText{std::string_view(&v, 1)};
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                  (std::is_pointer_v<T> && !std::is_convertible_v<T, std::string_view>)) {
        return (v);  // nothing in a number to escape; dynamic widths still find it
    } else if constexpr (std::is_same_v<T, Report>) {
        return (v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return EscapedText{std::string_view(v)};
    } else {
        return Escaped<T>{v};
    }
}

}  // namespace detail

// The message of an event: fmt's formatting, every argument escaped.
template <class... Args>
std::string format_message(fmt::format_string<Args...> format, Args&&... args) {
    return fmt::vformat(fmt::string_view(format), fmt::make_format_args(detail::escaped_arg(args)...));
}

}  // namespace korvane::log

template <class T>
struct fmt::formatter<korvane::log::Escaped<T>> : fmt::formatter<T> {
    auto format(const korvane::log::Escaped<T>& e, fmt::format_context& ctx) {
        fmt::memory_buffer plain;
        fmt::format_context inner(fmt::appender(plain), ctx.args(), ctx.locale());
        fmt::formatter<T>::format(e.value, inner);
        std::string out;
        korvane::log::escape_control_into(std::string_view(plain.data(), plain.size()), out);
        return std::copy(out.begin(), out.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<korvane::log::EscapedText> : fmt::formatter<std::string_view> {
    auto format(const korvane::log::EscapedText& e, fmt::format_context& ctx) const {
        std::string out;
        korvane::log::escape_control_into(e.text, out);
        return fmt::formatter<std::string_view>::format(out, ctx);
    }
};

template <>
struct fmt::formatter<korvane::log::Report> : fmt::formatter<std::string_view> {
    auto format(const korvane::log::Report& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(r.text, ctx);
    }
};

#define KLOG(level, target, ...)                                                                               \
    do {                                                                                                       \
        if (::korvane::log::enabled(level, target))                                                            \
            ::korvane::log::emit(level, target, __FILE__, __LINE__, ::korvane::log::format_message(__VA_ARGS__)); \
    } while (0)

#define KLOG_TRACE(target, ...) KLOG(::korvane::log::Level::Trace, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::korvane::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::korvane::log::Level::Info, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::korvane::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KLOG(::korvane::log::Level::Error, target, __VA_ARGS__)
