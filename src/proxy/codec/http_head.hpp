#pragma once
// The HTTP proxy's wire pieces: the request-head parser, strict base64, the Basic credential
// check and the three request-target forms turned into a TargetAddr. Pure code.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
    std::string_view method;
    std::string_view path;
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

// Parses from the first byte of `buf`; keeps no state between calls.
HeadParse parse_http_head(std::span<const uint8_t> buf, size_t max_headers = kMaxHeaders);

// The first header of that name (ASCII case-insensitive).
const HttpHeader* find_header(const HttpHead& head, std::string_view name);

// RFC 4648 standard alphabet, "=" padding required, non-zero trailing bits rejected.
std::optional<std::vector<uint8_t>> base64_decode_strict(std::string_view text);

using UserList = std::vector<std::pair<std::string, std::string>>;

// Equality in time that depends on the lengths only, never on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// True when some pair has exactly this username and password. Every pair is compared in full,
// so neither the position of a match nor a near miss shows in the time taken.
bool users_contain(const UserList& users, std::string_view username, std::string_view password);

// A "Proxy-Authorization" value of the Basic scheme carrying a listed pair.
bool basic_credentials_valid(std::optional<std::string_view> value, const UserList& users);

// "1.2.3.4:80" or "[::1]:80"; no name is resolved.
std::optional<SocketAddr> parse_socket_literal(std::string_view text);

Result<TargetAddr> parse_connect_target(std::string_view path);
TargetAddr parse_absolute_uri_target(std::string_view path);
TargetAddr parse_host_target(std::string_view host);

// The head to forward for a plain request: the received head without its "Proxy-Authorization",
// "Proxy-Connection", "Connection" and "Keep-Alive" lines and with "Connection: close" added, so
// the server ends the connection after this one request; then the bytes after the head.
std::vector<uint8_t> forwarded_request(std::span<const uint8_t> buf, const HttpHead& head);

}  // namespace korvane::proxy::codec
