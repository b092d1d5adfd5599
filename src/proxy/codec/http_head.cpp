#include "proxy/codec/http_head.hpp"

#include <array>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "proxy/codec/address_codec.hpp"

namespace korvane::proxy::codec {

namespace {

namespace ip = boost::asio::ip;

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
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    uint32_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint32_t>(ch - '0');
        if (v > 65535) return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

std::optional<SocketAddr> parse_socket_literal(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    uint16_t port = 0;
    // A socket literal's port is plain digits.
    std::string_view digits = text.substr(colon + 1);
    if (digits.empty() || digits[0] == '+' || !valid_port(digits, port)) return std::nullopt;
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto a = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return SocketAddr{a, port};
    }
    auto a = ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return SocketAddr{a, port};
}

namespace {

// Rules 1 and 2 of every target form: a socket literal, else a name with a valid port.
std::optional<TargetAddr> host_and_port(std::string_view text) {
    if (auto s = parse_socket_literal(text)) return TargetAddr(*s);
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

// The length of a UTF-8 white-space character at the front (or back) of `s`, or 0.
size_t ws_front(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<uint8_t>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::array<std::string_view, 19> kWide = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kWide)
        if (s.starts_with(w)) return w.size();
    return 0;
}
size_t ws_back(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (ws_front(s.substr(s.size() - n)) == n) return n;
    return 0;
}
std::string_view trim_unicode(std::string_view s) {
    while (size_t n = ws_front(s)) s.remove_prefix(n);
    while (size_t n = ws_back(s)) s.remove_suffix(n);
    return s;
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

HeadParse parse_http_head(std::span<const uint8_t> buf, size_t max_headers) {
    Cursor c{buf};
    // Request line: method SP target SP HTTP/1.x newline.
    size_t m0 = c.pos;
    while (c.more() && is_tchar(c.peek())) ++c.pos;
    if (!c.more()) return incomplete();
    if (c.peek() != ' ' || c.pos == m0) return malformed("invalid token");
    HttpHead head;
    head.method = c.view(m0, c.pos);
    ++c.pos;
    size_t p0 = c.pos;
    while (c.more() && is_target_char(c.peek())) ++c.pos;
    if (!c.more()) return incomplete();
    if (c.peek() != ' ' || c.pos == p0) return malformed("invalid token");
    head.path = c.view(p0, c.pos);
    ++c.pos;
    static constexpr std::string_view kVersion = "HTTP/1.";
    for (char want : kVersion) {
        if (!c.more()) return incomplete();
        if (c.peek() != static_cast<uint8_t>(want)) return malformed("invalid HTTP version");
        ++c.pos;
    }
    if (!c.more()) return incomplete();
    if (c.peek() != '0' && c.peek() != '1') return malformed("invalid HTTP version");
    ++c.pos;
    if (auto s = newline(c); s != Step::Ok) return s == Step::Incomplete ? incomplete() : malformed("invalid HTTP version");

    for (;;) {
        if (!c.more()) return incomplete();
        if (c.peek() == '\r' || c.peek() == '\n') {
            if (auto s = newline(c); s != Step::Ok) return s == Step::Incomplete ? incomplete() : malformed("invalid new line");
            head.length = c.pos;
            return HeadParse{HeadStatus::Complete, std::move(head), {}};
        }
        size_t line = c.pos;
        while (c.more() && is_tchar(c.peek())) ++c.pos;
        if (!c.more()) return incomplete();
        if (c.peek() != ':' || c.pos == line) return malformed("invalid header name");
        std::string_view name = c.view(line, c.pos);
        ++c.pos;
        while (c.more() && (c.peek() == ' ' || c.peek() == '\t')) ++c.pos;
        size_t v0 = c.pos;
        while (c.more() && is_value_char(c.peek())) ++c.pos;
        if (!c.more()) return incomplete();
        if (c.peek() != '\r' && c.peek() != '\n') return malformed("invalid header value");
        size_t v1 = c.pos;
        while (v1 > v0 && (buf[v1 - 1] == ' ' || buf[v1 - 1] == '\t')) --v1;
        if (auto s = newline(c); s != Step::Ok) return s == Step::Incomplete ? incomplete() : malformed("invalid new line");
        if (head.headers.size() == max_headers) return malformed("too many headers");
        head.headers.push_back(HttpHeader{name, c.view(v0, v1), line, c.pos});
    }
}

const HttpHeader* find_header(const HttpHead& head, std::string_view name) {
    for (const auto& h : head.headers)
        if (iequals(h.name, name)) return &h;
    return nullptr;
}

std::optional<std::vector<uint8_t>> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        uint32_t acc = 0;
        for (size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (!(last && k >= 4 - pad)) {
                v = b64_value(text[i + k]);
                if (v < 0) return std::nullopt;
            }
            acc = (acc << 6) | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<uint8_t>(acc >> 16));
        if (last && pad == 2) {
            if (acc & 0xFFFF) return std::nullopt;
            break;
        }
        out.push_back(static_cast<uint8_t>(acc >> 8));
        if (last && pad == 1) {
            if (acc & 0xFF) return std::nullopt;
            break;
        }
        out.push_back(static_cast<uint8_t>(acc));
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        auto x = i < a.size() ? static_cast<uint8_t>(a[i]) : uint8_t{0};
        auto y = i < b.size() ? static_cast<uint8_t>(b[i]) : uint8_t{0};
        diff |= static_cast<unsigned>(x ^ y);
    }
    // Keeps the compiler from turning the loop into an early-exit compare.
    volatile unsigned sink = diff;
    return sink == 0;
}

bool users_contain(const UserList& users, std::string_view username, std::string_view password) {
    bool found = false;
    for (const auto& [u, p] : users) {
        bool user_ok = constant_time_equal(u, username);
        bool pass_ok = constant_time_equal(p, password);
        found |= user_ok & pass_ok;
    }
    return found;
}

bool basic_credentials_valid(std::optional<std::string_view> value, const UserList& users) {
    if (!value || !value->starts_with("Basic ")) return false;
    auto decoded = base64_decode_strict(trim_unicode(value->substr(6)));
    if (!decoded || utf8_error(*decoded)) return false;
    std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    return users_contain(users, text.substr(0, colon), text.substr(colon + 1));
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
    std::string_view authority = path.substr(0, path.find('/'));
    if (auto t = host_and_port(authority)) return std::move(*t);
    return domain_or_empty(authority, default_port);
}

TargetAddr parse_host_target(std::string_view host) {
    if (auto t = host_and_port(host)) return std::move(*t);
    return domain_or_empty(host, 80);
}

std::vector<uint8_t> forwarded_request(std::span<const uint8_t> buf, const HttpHead& head) {
    static constexpr std::string_view kDropped[] = {"Proxy-Authorization", "Proxy-Connection", "Connection",
                                                    "Keep-Alive"};
    static constexpr std::string_view kClose = "Connection: close\r\n";
    std::vector<uint8_t> out;
    out.reserve(buf.size() + kClose.size());
    size_t from = 0;
    size_t end_of_headers = head.headers.empty() ? 0 : head.headers.back().line_end;
    if (head.headers.empty()) {
        // The request line ends right before the closing empty line.
        end_of_headers = head.length - ((head.length >= 2 && buf[head.length - 2] == '\r') ? 2 : 1);
    }
    for (const auto& h : head.headers) {
        bool drop = false;
        for (auto name : kDropped) drop |= iequals(h.name, name);
        if (!drop) continue;
        out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(from),
                   buf.begin() + static_cast<std::ptrdiff_t>(h.line_begin));
        from = h.line_end;
    }
    out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(from),
               buf.begin() + static_cast<std::ptrdiff_t>(end_of_headers));
    out.insert(out.end(), kClose.begin(), kClose.end());
    out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(end_of_headers), buf.end());
    return out;
}

}  // namespace korvane::proxy::codec
