#pragma once
// The one HTTP/1.1 server layer of the system: exact-path routes, request extraction with its
// fixed refusals, the access check and the cross-origin layer. The control API and the
// management server both stand on it.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "config/record_reader.hpp"
#include "net/login_throttle.hpp"
#include "utils/error.hpp"

namespace korvane::api {

namespace http = boost::beast::http;

inline constexpr size_t kBodyLimit = size_t{2} << 20;
// The deepest nesting of arrays and objects a JSON body may have. Building and destroying the
// parsed value take no stack per level, but the readers and the error positions walk it
// recursively: a 200 KB body of brackets must never reach them.
inline constexpr size_t kJsonDepthLimit = 127;

// How long a request's head may take from its first byte, however it trickles in: a client
// sends a head at once, and one that types it slowly only holds a connection.
inline constexpr std::chrono::milliseconds kRequestHeadTime = std::chrono::seconds(5);

// What one client may take of a server. The defaults serve both servers; tests pass small values.
struct HttpLimits {
    // From the first byte of a request until its head is complete. Not renewed by each line.
    std::chrono::milliseconds head_timeout = kRequestHeadTime;
    // From the first byte of a request until its head and body are read, and again for writing
    // the answer out. The handler's own work is not counted.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    // How long a connection may wait for a request to begin: once accepted, and after each
    // answer on a kept-alive connection. It then closes.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Connections open at once. At the cap a new connection makes room: the oldest connection
    // that holds no complete request (waiting for one, or still receiving it) is closed, so that
    // anyone else on the machine holding connections open can not keep the owner out. Only when
    // every connection is at work is the new one closed at once.
    size_t max_connections = 256;
    // A request that carries an "Authorization" header waits for its peer's turn here, and an
    // answer of 401 counts as a failed login: guessing either server's password is slowed.
    net::LoginThrottle* login_throttle = &net::LoginThrottle::shared();
};

struct HttpRequest {
    http::request<http::string_body> msg;
    // The body was longer than kBodyLimit and was not read.
    bool body_over_limit = false;
    // The client's address, unmapped (an IPv4 peer of a dual-stack listener reads as IPv4).
    boost::asio::ip::address peer;
};
using HttpResponse = http::response<http::string_body>;
using Service = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&)>;

// A bare status: empty body, no content type.
HttpResponse status_response(http::status status);
// Compact JSON with "application/json".
HttpResponse json_response(const nlohmann::ordered_json& body, http::status status = http::status::ok);
// "text/plain; charset=utf-8".
HttpResponse text_response(http::status status, std::string body);

class RouteTable {
public:
    RouteTable& add(http::verb method, std::string path, Service handler);
    // A route for every path made of `prefix` and one more non-empty segment (no "/" in it);
    // exact paths are tried first.
    RouteTable& add_segment(http::verb method, std::string prefix, Service handler);
    // What answers a path no route names, whatever its method; without one such a path gets 404.
    RouteTable& fallback(Service handler);
    // 404 (or the fallback) for an unknown path, 405 with Allow for a known path and another
    // method; HEAD runs the GET handler and drops its body.
    boost::asio::awaitable<HttpResponse> dispatch(const HttpRequest& req) const;

private:
    using Methods = std::vector<std::pair<http::verb, Service>>;
    static boost::asio::awaitable<HttpResponse> dispatch_methods(const Methods& methods, const HttpRequest& req);

    std::map<std::string, Methods, std::less<>> routes_;
    std::vector<std::pair<std::string, Methods>> segment_routes_;
    Service fallback_;
};

// None when the request may go on, else the status to answer (401). An empty password lets
// everything through.
std::optional<http::status> check_api_password(const http::fields& headers, std::string_view password);

// Whether a browser may have placed the request on behalf of a page of another site. Foreign are:
// a Host that names anything but localhost (IP literals pass), which is what a page reaches after
// rebinding its own name to this machine; an Origin that is neither a loopback origin (http or
// https on 127.0.0.0/8, [::1] or localhost, any port) nor the server's own (the Host it was
// addressed by); and, unless the Origin is a loopback one, a Sec-Fetch-Site of "cross-site" or
// "same-site", which browsers send also where they send no Origin (an image's GET). Clients that
// are no browser send neither of the last two and pass when they address an IP or localhost.
// Sites on loopback are trusted as the user's own software is.
bool from_foreign_site(const http::fields& headers);

// OPTIONS answers 204 itself; every other answer gets the cross-origin headers. Without a
// password the servers can be steered by any page the user opens, so a request from a foreign
// site (`from_foreign_site`) is refused with a bare 403 before anything runs, preflights
// included, and gets no cross-origin grant. With a password every origin is served: the
// password is what a page of another site can not send.
boost::asio::awaitable<HttpResponse> cors_layer(const HttpRequest& req, const Service& inner,
                                                std::string_view password);

// Extraction: a filled record, or the refusal to answer at once.
struct JsonBody {
    nlohmann::json value;
    // The first key an object of the body gives twice; the value keeps the last one.
    std::optional<std::string> duplicate_key;
};
// The body of `req` as JSON: 415 without a JSON content type, 413 over kBodyLimit, 400 when it is
// not well-formed or nests deeper than kJsonDepthLimit. Every JSON body a server reads comes here.
std::variant<JsonBody, HttpResponse> extract_json_body(const HttpRequest& req);
// The JSON body of `req` read into `record` (described by `desc`); a key given twice is refused.
std::optional<HttpResponse> extract_json_record(const HttpRequest& req, const config::RecordDesc& desc,
                                                void* record);

// A query string decoded as application/x-www-form-urlencoded; a key given twice is refused.
struct QueryParams {
    std::map<std::string, std::string, std::less<>> values;
    // 400 "Failed to deserialize query string: {detail}".
    static HttpResponse refusal(std::string_view detail);
    // The refusal for a missing required key.
    std::optional<HttpResponse> require(std::string_view key, std::string& out) const;
    std::optional<std::string> get(std::string_view key) const;
    // An unsigned 64-bit decimal with an optional "+" into `out` when `key` is there (else `out`
    // stays): the refusal gives the integer reader's reason after the key.
    std::optional<HttpResponse> read_unsigned(std::string_view key, uint64_t& out) const;
};
std::variant<QueryParams, HttpResponse> extract_query(const HttpRequest& req);
// Percent escapes decoded, a broken one kept as written; "+" is a blank only in form text.
std::string percent_decode(std::string_view s, bool plus_is_space);

// Serves HTTP/1.1 on `acceptor` until cancelled; each connection runs on its own strand, within
// `limits`. `log_target` names the server in log lines and must outlive its connections (a
// constant). Listeners come from net::bind_tcp_listener.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor& acceptor, Service service,
                                        std::string_view log_target, HttpLimits limits = {});

}  // namespace korvane::api
