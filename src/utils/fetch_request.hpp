#pragma once
// The URL rules and the request head of the HTTP requests the system makes itself. Pure code:
// no sockets, no DNS, so every rule can be checked with a table of texts.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "utils/error.hpp"

namespace korvane::utils {

// Header fields by lower-cased name; a name may hold several values, kept in order.
using HeaderMap = std::multimap<std::string, std::string>;

inline constexpr std::string_view kDefaultUserAgent = "clash/sing-box/0.1";

// An absolute URL in the browser's form: scheme and domain in lower case, a scheme's default
// port dropped, "/" for an empty path of a web scheme. "Invalid URL" with the reason.
Result<boost::urls::url> parse_fetch_url(std::string_view text);

// `location` resolved against the URL that drew the redirect. "Invalid redirect URL".
Result<boost::urls::url> resolve_location(const boost::urls::url_view& base, std::string_view location);

// A Location value is usable when it holds only visible ASCII, blanks and tabs.
bool is_valid_location(std::string_view value);

// Where one request goes and what its request line names.
struct FetchTarget {
    std::string host;            // as the URL holds it: brackets around an IPv6 literal
    uint16_t port = 0;           // the URL's, else the scheme's default
    bool tls = false;            // scheme exactly "https"
    std::string request_target;  // path (at least "/") and "?query"; never the fragment
    std::string host_field;      // host, with ":port" when the URL names a port
};

// "URL missing host", "URL missing known port".
Result<FetchTarget> fetch_target(const boost::urls::url_view& url);

// The request line and header fields, ending in the empty line. The fixed fields come first;
// an extra field whose name is already present is sent right after that name's values.
// A name or value HTTP refuses fails the build.
Result<std::string> build_request_head(std::string_view method, const FetchTarget& target,
                                       std::string_view user_agent, size_t body_size, const HeaderMap* extra);

}  // namespace korvane::utils
