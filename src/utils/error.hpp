#pragma once
// The one error type of the system: a message with its ordered causes.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace korvane {

// What an error is, for callers that decide by it; the message is only for showing.
enum class ErrorKind : unsigned char {
    other,
    end_of_stream,  // the peer ended the stream before the operation could finish
    timeout,
    cancelled,      // the task was told to stop (operation_aborted)
    refused,        // the peer refused the connection or the request
    reset,          // the peer reset the connection
    unanswered,     // a proxy server ended the connection before any byte of its answer
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}
    // An operating-system error, worded as the OS words it ("No such file or directory (os error 2)").
    static Error from_os(int errnum);
    static Error from_code(const std::error_code& ec);

    // Puts `outer` in front: the current message becomes the first cause.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    // The kind survives context(): an outer message does not change what happened.
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind k) const { return kind_ == k; }
    // The same message and causes as another kind: what the error is to the one it is passed on to.
    [[nodiscard]] Error with_kind(ErrorKind kind) const& {
        Error e = *this;
        e.kind_ = kind;
        return e;
    }

    // "message: cause0: cause1"
    std::string one_line() const;
    // The multi-line report of the entry point ("Caused by:" with numbered causes).
    std::string report() const;
    // The same form with the message and each cause passed through `piece` first (the log
    // escapes them, so that only the form's own line breaks remain).
    std::string report(std::string (*piece)(std::string_view)) const;

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
    ErrorKind kind_ = ErrorKind::other;
};

// An end of the stream marked as the proxy server's ending before any answer; every other error
// as it is (a reset stays one: the relay passes it on as a reset).
Error mark_unanswered(Error e);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}

    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

    Result context(std::string outer) && {
        if (ok()) return {};
        return std::move(*e_).context(std::move(outer));
    }

private:
    std::optional<Error> e_;
};

}  // namespace korvane

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// Evaluates a Result; on error returns it from the enclosing function.
#define KV_TRY(expr)                                                         \
    do {                                                                     \
        auto&& kv_try_r_ = (expr);                                           \
        if (!kv_try_r_.ok()) return std::move(kv_try_r_).error();            \
    } while (0)

// Evaluates a Result<T>; binds the value to `var` or returns the error.
#define KV_TRY_ASSIGN(var, expr) KV_TRY_ASSIGN_IMPL(var, expr, KV_CONCAT(kv_try_, __LINE__))
#define KV_TRY_ASSIGN_IMPL(var, expr, tmp)                                   \
    auto tmp = (expr);                                                       \
    if (!tmp.ok()) return std::move(tmp).error();                            \
    var = std::move(tmp).value()

// The same inside coroutines.
#define KV_CO_TRY(expr)                                                      \
    do {                                                                     \
        auto&& kv_try_r_ = (expr);                                           \
        if (!kv_try_r_.ok()) co_return std::move(kv_try_r_).error();         \
    } while (0)
#define KV_CO_TRY_ASSIGN(var, expr) KV_CO_TRY_ASSIGN_IMPL(var, expr, KV_CONCAT(kv_try_, __LINE__))
#define KV_CO_TRY_ASSIGN_IMPL(var, expr, tmp)                                \
    auto tmp = (expr);                                                       \
    if (!tmp.ok()) co_return std::move(tmp).error();                         \
    var = std::move(tmp).value()
