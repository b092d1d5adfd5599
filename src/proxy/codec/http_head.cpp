#include "proxy/codec/http_head.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "utils/base64.hpp"
#include "utils/text.hpp"
#include "utils/unsigned_decimal.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy::codec {

namespace {

bool is_tchar(uint8_t c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_target_char(uint8_t c) { return c > 0x20 && c != 0x7f; }
bool is_value_char(uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Walks the buffer; running out of bytes anywhere means the head is incomplete.
struct Cursor {
    std::span<const uint8_t> buf;
    size_t pos = 0;
    bool more() const { return pos < buf.size(); }
    uint8_t peek() const { return buf[pos]; }
    std::string_view view(size_t from, size_t to) const {
        return {reinterpret_cast<const char*>(buf.data()) + from, to - from};
    }
};

enum class Step { Ok, Incomplete, Bad };

// Consumes "\r\n" or "\n".
Step newline(Cursor& c) {
    if (!c.more()) return Step::Incomplete;
    if (c.peek() == '\n') {
        ++c.pos;
        return Step::Ok;
    }
    if (c.peek() != '\r') return Step::Bad;
    ++c.pos;
    if (!c.more()) return Step::Incomplete;
    if (c.peek() != '\n') return Step::Bad;
    ++c.pos;
    return Step::Ok;
}

HeadParse malformed(std::string_view why) { return HeadParse{HeadStatus::Malformed, {}, why}; }
HeadParse incomplete() { return HeadParse{}; }

bool valid_port(std::string_view text, uint16_t& port) {
    auto v = parse_unsigned_decimal(text, 65535).value;
    if (!v) return false;
    port = static_cast<uint16_t>(*v);
    return true;
}

// Rules 1 and 2 of every target form: a socket literal, else a name with a valid port.
std::optional<TargetAddr> host_and_port(std::string_view text) {
    if (auto s = SocketAddr::parse(text)) return TargetAddr(*s);
    auto colon = text.rfind(':');
    uint16_t port = 0;
    if (colon == std::string_view::npos || !valid_port(text.substr(colon + 1), port)) return std::nullopt;
    auto d = TargetAddr::domain(std::string(text.substr(0, colon)), port);
    if (!d) return std::nullopt;
    return std::move(d).value();
}

TargetAddr domain_or_empty(std::string_view host, uint16_t port) {
    auto d = TargetAddr::domain(std::string(host), port);
    if (d) return std::move(d).value();
    return TargetAddr::domain("", port).value();
}

// The host and port of an absolute target after its scheme: the authority ends where the path,
// query or fragment begins (RFC 3986, 3.2), and its userinfo ("user:pw@") names no site: it
// must reach neither a resolver nor the server's Host line.
std::string_view uri_host_port(std::string_view after_scheme) {
    std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}


}  // namespace

HeadParse HttpHeadParser::feed(std::span<const uint8_t> buf) {
    Cursor c{buf, pos_};
    size_t seen_from = pos_;
    // Stops for more bytes; the next call resumes at `resume`.
    auto suspend = [&](size_t resume) {
        examined_ += c.pos - seen_from;
        pos_ = resume;
        return incomplete();
    };
    auto stop = [&](HeadParse result) {
        examined_ += c.pos - seen_from;
        return result;
    };
    for (;;) {
        switch (at_) {
        case At::Method:
            while (c.more() && is_tchar(c.peek())) ++c.pos;
            if (!c.more()) return suspend(c.pos);
            if (c.peek() != ' ' || c.pos == 0) return stop(malformed("invalid token"));
            method_end_ = c.pos++;
            path_begin_ = c.pos;
            at_ = At::Target;
            break;
        case At::Target:
            while (c.more() && is_target_char(c.peek())) ++c.pos;
            if (!c.more()) return suspend(c.pos);
            if (c.peek() != ' ' || c.pos == path_begin_) return stop(malformed("invalid token"));
            path_end_ = c.pos++;
            token_ = c.pos;
            at_ = At::Version;
            break;
        case At::Version: {
            // "HTTP/1.x" and its line ending: short enough to look at again when cut.
            static constexpr std::string_view kVersion = "HTTP/1.";
            for (char want : kVersion) {
                if (!c.more()) return suspend(token_);
                if (c.peek() != static_cast<uint8_t>(want)) return stop(malformed("invalid HTTP version"));
                ++c.pos;
            }
            if (!c.more()) return suspend(token_);
            if (c.peek() != '0' && c.peek() != '1') return stop(malformed("invalid HTTP version"));
            ++c.pos;
            if (auto s = newline(c); s != Step::Ok)
                return s == Step::Incomplete ? suspend(token_) : stop(malformed("invalid HTTP version"));
            at_ = At::LineStart;
            break;
        }
        case At::StatusLine: {
            while (c.more() && c.peek() != '\n') ++c.pos;
            if (!c.more()) return suspend(c.pos);
            std::string_view line = c.view(0, c.pos++);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // "HTTP/1.x NNN", then a space and the reason phrase, which may be empty or missing.
            auto digit = [](char d) { return d >= '0' && d <= '9'; };
            bool ok = line.size() >= 12 && line.starts_with("HTTP/1.") && (line[7] == '0' || line[7] == '1') &&
                      line[8] == ' ' && digit(line[9]) && digit(line[10]) && digit(line[11]) &&
                      (line.size() == 12 || line[12] == ' ');
            for (size_t i = 13; ok && i < line.size(); ++i) ok = is_value_char(static_cast<uint8_t>(line[i]));
            if (!ok) return stop(malformed("invalid status line"));
            status_ = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
            at_ = At::LineStart;
            break;
        }
        case At::LineStart:
            if (!c.more()) return suspend(c.pos);
            token_ = c.pos;
            if (c.peek() == '\r' || c.peek() == '\n') {
                if (auto s = newline(c); s != Step::Ok)
                    return s == Step::Incomplete ? suspend(token_) : stop(malformed("invalid new line"));
                return stop(complete(buf, c.pos));
            }
            at_ = At::Name;
            break;
        case At::Name:
            while (c.more() && is_tchar(c.peek())) ++c.pos;
            if (!c.more()) return suspend(c.pos);
            if (c.peek() != ':' || c.pos == token_) return stop(malformed("invalid header name"));
            name_end_ = c.pos++;
            at_ = At::Space;
            break;
        case At::Space:
            while (c.more() && (c.peek() == ' ' || c.peek() == '\t')) ++c.pos;
            if (!c.more()) return suspend(c.pos);
            value_begin_ = c.pos;
            at_ = At::Value;
            break;
        case At::Value:
            while (c.more() && is_value_char(c.peek())) ++c.pos;
            if (!c.more()) return suspend(c.pos);
            if (c.peek() != '\r' && c.peek() != '\n') return stop(malformed("invalid header value"));
            value_end_ = c.pos;
            while (value_end_ > value_begin_ && (buf[value_end_ - 1] == ' ' || buf[value_end_ - 1] == '\t'))
                --value_end_;
            at_ = At::FieldEnd;
            break;
        case At::FieldEnd: {
            size_t line_end_at = c.pos;
            if (auto s = newline(c); s != Step::Ok)
                return s == Step::Incomplete ? suspend(line_end_at) : stop(malformed("invalid new line"));
            if (fields_.size() == max_headers_) return stop(malformed("too many headers"));
            fields_.push_back(Field{token_, name_end_, value_begin_, value_end_, c.pos});
            at_ = At::LineStart;
            break;
        }
        }
    }
}

HeadParse HttpHeadParser::complete(std::span<const uint8_t> buf, size_t length) const {
    Cursor c{buf};
    HttpHead head;
    head.method = c.view(0, method_end_);
    head.path = c.view(path_begin_, path_end_);
    head.status = status_;
    head.headers.reserve(fields_.size());
    for (const auto& f : fields_)
        head.headers.push_back(HttpHeader{c.view(f.line_begin, f.name_end), c.view(f.value_begin, f.value_end),
                                          f.line_begin, f.line_end});
    head.length = length;
    return HeadParse{HeadStatus::Complete, std::move(head), {}};
}

HeadParse parse_http_head(std::span<const uint8_t> buf, size_t max_headers) {
    HttpHeadParser parser(max_headers);
    return parser.feed(buf);
}

const HttpHeader* find_header(const HttpHead& head, std::string_view name) {
    for (const auto& h : head.headers)
        if (iequals(h.name, name)) return &h;
    return nullptr;
}

std::optional<BasicCredentials> basic_credentials(std::optional<std::string_view> value) {
    if (!value || !value->starts_with("Basic ")) return std::nullopt;
    auto decoded = base64_decode_strict(trim_unicode_space(value->substr(6)));
    if (!decoded || utf8_error(*decoded)) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return BasicCredentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Result<TargetAddr> parse_connect_target(std::string_view path) {
    if (auto t = host_and_port(path)) return std::move(*t);
    return Error(fmt::format("Invalid target in CONNECT: {}", path));
}

TargetAddr parse_absolute_uri_target(std::string_view path) {
    uint16_t default_port = 80;
    if (path.starts_with("http://")) {
        path.remove_prefix(7);
    } else if (path.starts_with("https://")) {
        path.remove_prefix(8);
        default_port = 443;
    }
    std::string_view authority = uri_host_port(path);
    if (auto t = host_and_port(authority)) return std::move(*t);
    return domain_or_empty(authority, default_port);
}

TargetAddr parse_host_target(std::string_view host) {
    if (auto t = host_and_port(host)) return std::move(*t);
    return domain_or_empty(host, 80);
}

namespace {

// The scheme's length when `target` is in absolute form, else 0. Byte for byte, as the
// destination is told from the target.
size_t absolute_scheme(std::string_view target) {
    if (target.starts_with("http://")) return 7;
    if (target.starts_with("https://")) return 8;
    return 0;
}

}  // namespace

std::string origin_form_target(std::string_view method, std::string_view target) {
    size_t scheme = absolute_scheme(target);
    if (scheme == 0) return std::string(target);
    std::string_view rest = target.substr(scheme);
    size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    rest = rest.substr(0, rest.find('#'));  // a fragment never goes on the wire
    if (rest.empty()) return method == "OPTIONS" ? "*" : "/";
    if (rest.front() == '?') return std::string("/").append(rest);
    return std::string(rest);
}

namespace {

void copy_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> buf, size_t from, size_t to) {
    out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(from), buf.begin() + static_cast<std::ptrdiff_t>(to));
}
void append_text(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Copies the head's bytes from `from` up to the end of its last field, leaving out the fields named
// in `dropped`, then `added`, then the closing empty line and whatever follows the head in `buf`.
void copy_fields(std::vector<uint8_t>& out, std::span<const uint8_t> buf, const HttpHead& head, size_t from,
                 std::span<const std::string_view> dropped, std::string_view added) {
    size_t end_of_headers = head.headers.empty() ? 0 : head.headers.back().line_end;
    if (head.headers.empty()) {
        // The first line ends right before the closing empty line.
        end_of_headers = head.length - ((head.length >= 2 && buf[head.length - 2] == '\r') ? 2 : 1);
    }
    for (const auto& h : head.headers) {
        bool drop = false;
        for (auto name : dropped) drop |= iequals(h.name, name);
        if (!drop) continue;
        copy_bytes(out, buf, from, h.line_begin);
        from = h.line_end;
    }
    copy_bytes(out, buf, from, end_of_headers);
    append_text(out, added);
    copy_bytes(out, buf, end_of_headers, buf.size());
}

}  // namespace

std::vector<uint8_t> forwarded_request(std::span<const uint8_t> buf, const HttpHead& head) {
    static constexpr std::string_view kDropped[] = {"Proxy-Authorization", "Proxy-Connection", "Connection",
                                                    "Keep-Alive"};
    auto offset = [&](std::string_view v) { return static_cast<size_t>(reinterpret_cast<const uint8_t*>(v.data()) - buf.data()); };

    // An origin server is owed the origin form; the absolute form is for proxies.
    std::string target = origin_form_target(head.method, head.path);
    // Without a Host line the authority of the absolute form is the only name of the site.
    std::string added;
    if (size_t scheme = absolute_scheme(head.path); scheme != 0 && !find_header(head, "Host")) {
        added = fmt::format("Host: {}\r\n", uri_host_port(head.path.substr(scheme)));
    }
    added += "Connection: close\r\n";

    std::vector<uint8_t> out;
    out.reserve(buf.size() + target.size() + added.size());
    copy_bytes(out, buf, 0, offset(head.path));
    append_text(out, target);
    copy_fields(out, buf, head, offset(head.path) + head.path.size(), kDropped, added);
    return out;
}

std::vector<uint8_t> closing_response_head(std::span<const uint8_t> buf, const HttpHead& head) {
    static constexpr std::string_view kDropped[] = {"Connection", "Keep-Alive", "Proxy-Connection"};
    static constexpr std::string_view kClose = "Connection: close\r\nProxy-Connection: close\r\n";
    std::vector<uint8_t> out;
    out.reserve(head.length + kClose.size());
    copy_fields(out, buf.first(head.length), head, 0, kDropped, kClose);
    return out;
}

}  // namespace korvane::proxy::codec
