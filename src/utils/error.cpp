/*
 * Builds errors from OS codes, wraps them in outer messages and renders the chain as text. The
 * message is the outermost layer and the causes run inward to the root, an order that wrapping
 * keeps and both renderings rely on. The kind travels beside the text, so wrapping does not hide
 * it.
 */
#include "utils/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvane {

namespace {
ErrorKind kind_of_errno(int errnum) {
    switch (errnum) {
        case ECANCELED: return ErrorKind::cancelled;
        case ETIMEDOUT: return ErrorKind::timeout;
        case ECONNREFUSED: return ErrorKind::refused;
        case ECONNRESET:
        case EPIPE: return ErrorKind::reset;
        default: return ErrorKind::other;
    }
}
}  // namespace

Error Error::from_os(int errnum) {
    return Error(kind_of_errno(errnum), fmt::format("{} (os error {})", std::strerror(errnum), errnum));
}

Error Error::from_code(const std::error_code& ec) {
    // Values of these two categories are read as errno numbers and so get a kind; a code of
    // another category keeps its text alone, with the kind left at other.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_os(ec.value());
    return Error(ec.message());
}

Error mark_unanswered(Error e) {
    if (!e.is(ErrorKind::end_of_stream)) return e;
    return e.with_kind(ErrorKind::unanswered);
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    // The move selects the && overload; without it this call would choose itself and never end.
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    // Wrapping message "b" with cause "a" in "c" gives message "c" and causes "b", "a".
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& c : causes_) causes.push_back(std::move(c));
    Error out(std::move(outer), std::move(causes));
    // The constructor above leaves the kind at other, so it is carried over here.
    out.kind_ = kind_;
    return out;
}

std::string Error::one_line() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

namespace {
// Further lines of a multi-line cause are indented to sit under its text.
std::string indent_rest(const std::string& text, std::string_view indent) {
    std::string out;
    for (char ch : text) {
        out += ch;
        if (ch == '\n') out += indent;
    }
    return out;
}
}  // namespace

std::string Error::report() const { return report(nullptr); }

std::string Error::report(std::string (*piece)(std::string_view)) const {
    auto text = [&](const std::string& s) { return piece ? piece(s) : s; };
    std::string out = text(message_);
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    ";
        out += indent_rest(text(causes_[0]), "    ");
        return out;
    }
    for (size_t i = 0; i < causes_.size(); ++i) {
        // Five columns of index plus ": " make seven, the width of the indent.
        out += fmt::format("\n{:>5}: {}", i, indent_rest(text(causes_[i]), "       "));
    }
    return out;
}

}  // namespace korvane
