#pragma once
// The HTTP proxy's wire pieces: the request-head parser, the Basic credentials and the three
// request-target forms turned into a TargetAddr. Pure code.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::codec {

struct HttpHeader {
    std::string_view name;
    std::string_view value;
    size_t line_begin = 0;  // where its line starts in the buffer
    size_t line_end = 0;    // one past its line ending
};

struct HttpHead {
    std::string_view method;  // a request's
    std::string_view path;    // a request's
    unsigned status = 0;      // a response's
    std::vector<HttpHeader> headers;
    size_t length = 0;  // request line, header lines and the closing empty line
};

enum class HeadStatus { Complete, Incomplete, Malformed };

struct HeadParse {
    HeadStatus status = HeadStatus::Incomplete;
    HttpHead head;           // Complete only; views into the parsed buffer
    std::string_view error;  // Malformed only: "invalid token", "too many headers", …
};

inline constexpr size_t kMaxHeaders = 64;
// A server's answer may carry more fields than a client's request (cookies, security policies).
inline constexpr size_t kMaxResponseHeaders = 256;

enum class HeadKind { Request, Response };

// Reads a request head (or a response head: a status line "HTTP/1.x NNN reason" instead of the
// request line) as it arrives. Each call goes on where the last one stopped, so a head
// trickled in byte by byte costs what one read whole does, and a malformed byte is reported as
// soon as it is seen. Not fed again once it answered Complete or Malformed.
class HttpHeadParser {
public:
    explicit HttpHeadParser(size_t max_headers = kMaxHeaders, HeadKind kind = HeadKind::Request)
        : max_headers_(max_headers), at_(kind == HeadKind::Request ? At::Method : At::StatusLine) {}

    // `buf` is everything received so far: what an earlier call saw, then the new bytes. It may
    // have moved in between; the parser keeps offsets, never pointers.
    HeadParse feed(std::span<const uint8_t> buf);

    // Bytes looked at so far, repeats counted: a short token cut by a read ("HTTP/1.1", a line
    // ending) is looked at again from its start, nothing longer is.
    size_t bytes_examined() const { return examined_; }

private:
    enum class At { Method, Target, Version, StatusLine, LineStart, Name, Space, Value, FieldEnd };
    struct Field {
        size_t line_begin, name_end, value_begin, value_end, line_end;
    };
    HeadParse complete(std::span<const uint8_t> buf, size_t length) const;

    size_t max_headers_;
    At at_;
    unsigned status_ = 0;
    size_t pos_ = 0;    // the next byte to look at
    size_t token_ = 0;  // where the token or line under way began
    size_t method_end_ = 0, path_begin_ = 0, path_end_ = 0;
    size_t name_end_ = 0, value_begin_ = 0, value_end_ = 0;
    std::vector<Field> fields_;
    size_t examined_ = 0;
};

// The whole head from the first byte of `buf` in one call.
HeadParse parse_http_head(std::span<const uint8_t> buf, size_t max_headers = kMaxHeaders);

// The first header of that name (ASCII case-insensitive).
const HttpHeader* find_header(const HttpHead& head, std::string_view name);

struct BasicCredentials {
    std::string username;
    std::string password;
};

// The pair a "Proxy-Authorization" value of the Basic scheme carries: strict base64 of UTF-8
// text, split at its first colon. None for a missing value or any other.
std::optional<BasicCredentials> basic_credentials(std::optional<std::string_view> value);

Result<TargetAddr> parse_connect_target(std::string_view path);
TargetAddr parse_absolute_uri_target(std::string_view path);
TargetAddr parse_host_target(std::string_view host);

// The request target an origin server is sent (RFC 9112, 3.2.1): an absolute-form target loses
// its scheme and authority ("/" when no path is left, "*" for an OPTIONS of the whole server);
// any other form stays as it is.
std::string origin_form_target(std::string_view method, std::string_view target);

// The head to forward for a plain request: the received head with its target in origin form,
// without its "Proxy-Authorization", "Proxy-Connection", "Connection" and "Keep-Alive" lines, and
// with "Connection: close" added, so the server ends the connection after this one request (and a
// Host line taken from an absolute-form target that came without one); then the bytes after the
// head.
std::vector<uint8_t> forwarded_request(std::span<const uint8_t> buf, const HttpHead& head);

// An interim answer (100 Continue, 103 Early Hints): the final one follows it on the connection.
// 101 is no interim one: the connection would carry another protocol after it.
inline bool is_interim_status(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// The response head `head` (parsed from the first bytes of `buf`) as the client of a forwarded
// request gets it: without its "Connection", "Keep-Alive" and "Proxy-Connection" lines, with
// "Connection: close" and "Proxy-Connection: close" added, so that the client sends no further
// request on a connection whose origin is fixed.
std::vector<uint8_t> closing_response_head(std::span<const uint8_t> buf, const HttpHead& head);

}  // namespace korvane::proxy::codec
