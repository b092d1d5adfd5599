#include "proxy/codec/http_body.hpp"

#include <algorithm>
#include <optional>

#include "utils/text.hpp"
#include "utils/unsigned_decimal.hpp"

namespace korvane::proxy::codec {

namespace {

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The last element of a comma-separated field value, without white space around it.
std::string_view last_element(std::string_view value) {
    auto comma = value.rfind(',');
    return trim_ascii_space(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// A chunk size of more hex digits than a 64-bit count holds is no size.
constexpr unsigned kMaxSizeDigits = 15;

}  // namespace

Result<RequestBodyEnd> RequestBodyEnd::of(const HttpHead& head) {
    std::string_view coding;
    std::optional<uint64_t> length;
    bool has_length = false, has_coding = false;
    for (const auto& h : head.headers) {
        if (iequals(h.name, "Transfer-Encoding")) {
            has_coding = true;
            coding = last_element(h.value);  // the codings of every line in order: the last line's last counts
        } else if (iequals(h.name, "Content-Length")) {
            has_length = true;
            // Repeated lines or a list ("5, 5") must all say the same.
            std::string_view rest = h.value;
            for (;;) {
                auto comma = rest.find(',');
                auto v = parse_unsigned_decimal(trim_ascii_space(rest.substr(0, comma)), UINT64_MAX).value;
                if (!v || (length && *length != *v) || trim_ascii_space(rest.substr(0, comma)).starts_with('+'))
                    return Error("invalid Content-Length");
                length = *v;
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
    }
    RequestBodyEnd end;
    if (has_coding) {
        if (has_length) return Error("Transfer-Encoding with Content-Length");
        if (!iequals(coding, "chunked")) return Error("unsupported transfer coding");
        end.at_ = At::Size;
        return end;
    }
    if (has_length && *length > 0) {
        end.at_ = At::Length;
        end.left_ = *length;
    }
    return end;
}

Result<size_t> RequestBodyEnd::take(std::span<const uint8_t> bytes) {
    size_t i = 0;
    auto broken = [] { return Error("invalid chunked body"); };
    while (i < bytes.size() && at_ != At::Done) {
        uint8_t c = bytes[i];
        switch (at_) {
        case At::Length:
        case At::Data: {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - i));
            i += n;
            left_ -= n;
            if (left_ == 0) at_ = at_ == At::Length ? At::Done : At::DataCr;
            continue;
        }
        case At::Size:
            if (int v = hex_value(c); v >= 0) {
                if (++size_digits_ > kMaxSizeDigits) return broken();
                left_ = left_ * 16 + static_cast<unsigned>(v);
            } else if (size_digits_ == 0) {
                return broken();
            } else if (c == ';' || c == ' ' || c == '\t') {
                at_ = At::Extension;
            } else if (c == '\r') {
                at_ = At::SizeLf;
            } else if (c == '\n') {
                at_ = left_ == 0 ? At::TrailerStart : At::Data;
            } else {
                return broken();
            }
            break;
        case At::Extension:
            // Extensions are passed on unread; only their line's end matters.
            if (c == '\r') at_ = At::SizeLf;
            else if (c == '\n') at_ = left_ == 0 ? At::TrailerStart : At::Data;
            else if (c < 0x20 && c != '\t') return broken();
            break;
        case At::SizeLf:
            if (c != '\n') return broken();
            at_ = left_ == 0 ? At::TrailerStart : At::Data;
            break;
        case At::DataCr:
            if (c == '\r') {
                at_ = At::DataLf;
                break;
            }
            if (c != '\n') return broken();
            at_ = At::Size;
            size_digits_ = 0;
            break;
        case At::DataLf:
            if (c != '\n') return broken();
            at_ = At::Size;
            size_digits_ = 0;
            break;
        case At::TrailerStart:
            // The trailer fields, then an empty line.
            if (c == '\r') at_ = At::TrailerLf;
            else if (c == '\n') at_ = At::Done;
            else at_ = At::Trailer;
            break;
        case At::Trailer:
            if (c == '\n') at_ = At::TrailerStart;
            break;
        case At::TrailerLf:
            if (c != '\n') return broken();
            at_ = At::Done;
            break;
        case At::Done:
            break;
        }
        ++i;
    }
    return i;
}

}  // namespace korvane::proxy::codec
