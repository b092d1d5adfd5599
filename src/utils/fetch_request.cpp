/*
 * Prepares an HTTP/1.1 request as text, without doing any network work itself. A URL, or a
 * redirect's Location resolved against its base, is cleaned, parsed and brought to one normal
 * form; from that form come the host, port, TLS flag and request target, and from these the
 * request head. Normalising comes first because the later steps take a missing port to mean the
 * scheme's default. Bad input comes back as an error at whichever step meets it.
 */
#include "utils/fetch_request.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace korvane::utils {

namespace urls = boost::urls;

namespace {

// Serves both ways: to drop a port that says nothing new, and to supply the number when the URL
// has none.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" has no default port, yet its empty path becomes "/" like the others'.
bool is_web_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Browsers drop the blanks and controls around a URL and the tabs and line breaks inside it
// before parsing; a Location value may carry them.
std::string strip_url_input(std::string_view text) {
    // Blanks inside the text, other than tabs and line breaks, are kept, and the parser then
    // refuses them.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// The browser's serialised form, which Boost.URL does not produce by itself. Fails with the
// reason when the port does not fit 16 bits.
Result<void> to_browser_form(urls::url& u) {
    u.normalize_scheme();
    if (u.has_authority()) u.normalize_authority();
    if (u.has_port()) {
        std::string_view text = u.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty()) {
            u.remove_port();
        } else if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
            // A number too big for unsigned shows in ec; 65536 still parses and is caught by the
            // range test.
            return Error("invalid port");
        } else if (default_port(u.scheme()) == value) {
            // A scheme without a default compares unequal to any number, so its port stays.
            u.remove_port();
        } else {
            // Writing the number back drops leading zeros: "08080" becomes "8080".
            u.set_port_number(static_cast<uint16_t>(value));
        }
    }
    if (u.has_authority() && u.encoded_path().empty() && is_web_scheme(u.scheme())) u.set_path_absolute(true);
    return {};
}

bool is_token_char(unsigned char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

// Line breaks are refused, so a value cannot start a header line of its own. Bytes from 0x80 up
// pass, and so does an empty value.
bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

// Only ASCII letters change, whatever the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

}  // namespace

Result<urls::url> parse_fetch_url(std::string_view text) {
    std::string input = strip_url_input(text);
    auto parsed = urls::parse_uri(input);
    if (!parsed) return Error("Invalid URL", {parsed.error().message()});
    // The parse result only points into `input`; this copy owns its text and can outlive the
    // function.
    urls::url u(*parsed);
    if (auto r = to_browser_form(u); !r) return Error("Invalid URL", {r.error().message()});
    return u;
}

Result<urls::url> resolve_location(const urls::url_view& base, std::string_view location) {
    std::string input = strip_url_input(location);
    auto ref = urls::parse_uri_reference(input);
    if (!ref) return Error("Invalid redirect URL", {ref.error().message()});
    urls::url out;
    if (auto r = urls::resolve(base, *ref, out); !r) return Error("Invalid redirect URL", {r.error().message()});
    if (auto r = to_browser_form(out); !r) return Error("Invalid redirect URL", {r.error().message()});
    return out;
}

// Stricter than is_field_value: bytes above 0x7E are refused too.
bool is_valid_location(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

Result<FetchTarget> fetch_target(const urls::url_view& url) {
    if (!url.has_authority() || url.encoded_host().empty()) return Error("URL missing host");
    FetchTarget t;
    // The IPv6 address comes without brackets. They are put back, "::1" as "[::1]", so that a port
    // can follow after a colon.
    t.host = url.host_type() == urls::host_type::ipv6 ? fmt::format("[{}]", url.encoded_host_address())
                                                       : std::string(url.encoded_host());
    if (url.has_port()) {
        t.port = url.port_number();
    } else if (auto d = default_port(url.scheme())) {
        t.port = *d;
    } else {
        return Error("URL missing known port");
    }
    t.tls = url.scheme() == "https";
    // Path and query stay percent-encoded as in the URL, and a fragment is left out: "/a?x=1#top"
    // gives "/a?x=1".
    t.request_target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) t.request_target += fmt::format("?{}", url.encoded_query());
    t.host_field = url.has_port() ? fmt::format("{}:{}", t.host, url.port()) : t.host;
    return t;
}

Result<std::string> build_request_head(std::string_view method, const FetchTarget& target,
                                       std::string_view user_agent, size_t body_size, const HeaderMap* extra) {
    if (!is_token(method)) return Error("invalid HTTP method");
    // The names here must be lower case, since the lookup below compares them with lowered extra
    // names. Their order is the order on the wire.
    std::vector<std::pair<std::string, std::vector<std::string>>> fields = {
        {"host", {target.host_field}},
        {"user-agent", {std::string(user_agent)}},
        {"accept", {"*/*"}},
        {"accept-encoding", {"identity"}},
        {"connection", {"close"}},
        {"content-length", {std::to_string(body_size)}},
    };
    if (!is_field_value(user_agent)) return Error("invalid HTTP header value");
    if (extra) {
        for (const auto& [name, value] : *extra) {
            if (!is_token(name)) return Error("invalid HTTP header name");
            if (!is_field_value(value)) return Error("invalid HTTP header value");
            std::string key = lower(name);
            auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
            if (it == fields.end())
                fields.push_back({std::move(key), {value}});
            else
                it->second.push_back(value);
        }
    }
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", method, target.request_target);
    for (const auto& [name, values] : fields)
        for (const auto& v : values) head += fmt::format("{}: {}\r\n", name, v);
    // The empty line ends the head. The body is not part of the result; the caller must send
    // exactly `body_size` bytes after it.
    head += "\r\n";
    return head;
}

}  // namespace korvane::utils
