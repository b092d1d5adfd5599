#include <algorithm>
#include <set>

#include "api/management.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace korvane::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane::api::reverse_proxy";

// Framing and per-connection headers belong to one hop: each side recomputes its own.
constexpr std::string_view kHopByHop[] = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade", "content-length",
};

// Tab and printable ASCII only: copy_headers drops the whole header when its value holds any other
// byte, such as one from 0x80 up.
bool header_value_ok(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool header_name_ok(std::string_view n) {
    if (n.empty()) return false;
    // The parameter is unsigned char because std::isalnum is undefined for the negative values a
    // plain char can have.
    return std::all_of(n.begin(), n.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Names a Connection header declares as its own hop's.
std::set<std::string> connection_tokens(const http::fields& fields) {
    // Tokens are stored in lower case to match the lowered names in copy_headers: "Connection:
    // close, X-Foo" gives "close" and "x-foo", and the X-Foo header is then left out.
    std::set<std::string> out;
    for (const auto& f : fields) {
        // Goes on through all fields, since the Connection header may be repeated on several
        // lines.
        if (f.name() != http::field::connection) continue;
        std::string_view v = f.value();
        while (!v.empty()) {
            auto comma = v.find(',');
            std::string_view token = v.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty()) out.insert(ascii_lower(token));
            // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and
            // loop forever.
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return out;
}

// Every line that passes, in order; of a repeated name the last one stays.
void copy_headers(const http::fields& from, http::fields& to) {
    // Collected in a pass of its own, because a Connection line may come after the headers it
    // names.
    auto own = connection_tokens(from);
    for (const auto& f : from) {
        std::string_view name = f.name_string();
        // Header names ignore case, while kHopByHop and the tokens are in lower case; the copy
        // keeps the name as it was written.
        std::string lower = ascii_lower(name);
        if (std::find(std::begin(kHopByHop), std::end(kHopByHop), lower) != std::end(kHopByHop)) continue;
        if (own.count(lower)) continue;
        if (!header_value_ok(f.value()) || !header_name_ok(name)) continue;
        to.set(name, f.value());
    }
}

}  // namespace

asio::awaitable<HttpResponse> reverse_proxy_to_core(const ForwardState& state, const HttpRequest& req) {
    // One copy of the status, so the running flag and the port used below come from the same look
    // at the core.
    CoreStatus status = state.core_manager->status();
    if (!status.running) co_return text_response(http::status::service_unavailable, "core not running");
    std::string target(req.msg.target());
    // GCC 12's -Wstringop-overflow and -Wrestrict false positives: libstdc++'s std::string::insert,
    // inlined into a coroutine, is said to copy more bytes than any object holds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    // A target such as "observe" becomes "/observe"; without the slash it would run into the port
    // number in the URL below.
    if (target.empty() || target.front() != '/') target.insert(0, "/");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    // Only for the log line on failure: the send itself takes the port and the target in the
    // request.
    std::string url = fmt::format("http://127.0.0.1:{}{}", status.config_api_port, target);

    http::verb method = req.msg.method();
    bool with_body = method == http::verb::post || method == http::verb::put;
    if (!with_body && method != http::verb::get && method != http::verb::delete_)
        co_return text_response(http::status::method_not_allowed, "unsupported method");
    // Forwarding a cut body (or none) would carry out a different request than the one sent.
    if (req.body_over_limit || req.msg.body().size() > kForwardBodyLimit)
        co_return status_response(http::status::payload_too_large);

    http::request<http::string_body> up(method, target, 11);
    copy_headers(req.msg.base(), up.base());
    if (with_body) up.body() = req.msg.body();

    auto exchange = co_await state.client->send(status.config_api_port, std::move(up));
    // Without a response, head_received tells two failures apart: an answer that broke off after
    // its head gives a bare 502, while one that never began gives a 502 with the reason in its
    // text.
    if (!exchange.response) {
        std::string why = exchange.error ? exchange.error->one_line() : std::string("no answer");
        if (exchange.head_received) {
            KLOG_WARN(kLog, "Failed to read upstream body: {}", why);
            co_return status_response(http::status::bad_gateway);
        }
        KLOG_WARN(kLog, "Upstream request to {} failed: {}", url, why);
        co_return text_response(http::status::bad_gateway, fmt::format("upstream error: {}", why));
    }
    auto& answer = *exchange.response;
    HttpResponse res(answer.result(), 11);
    // result() maps a code the library does not know to "unknown", so the number is set again from
    // result_int(): an answer with 299 stays 299.
    res.result(answer.result_int());
    copy_headers(answer.base(), res.base());
    res.body() = std::move(answer.body());
    co_return res;
}

void add_forwarded_routes(RouteTable& routes, ForwardState state, const RouteGuard& changes) {
    auto shared = std::make_shared<const ForwardState>(std::move(state));
    // A single guarded service is registered for all the paths, so here the guard covers reads as
    // well, unlike on the persist routes.
    Service forward = changes([shared](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
        HttpResponse res = co_await reverse_proxy_to_core(*shared, req);
        co_return res;
    });
    // Only these pairs of path and method are registered for forwarding: "/mode" gives two routes,
    // GET and PUT. A new core route needs a line here to be reachable this way.
    const std::pair<const char*, std::vector<http::verb>> paths[] = {
        {"/observe", {http::verb::get}},
        {"/outbounds", {http::verb::get}},
        {"/mode", {http::verb::get, http::verb::put}},
        {"/connections", {http::verb::get, http::verb::delete_}},
        {"/selector", {http::verb::get, http::verb::put}},
        {"/trace", {http::verb::get}},
        {"/request", {http::verb::get}},
        {"/quit", {http::verb::get}},
        {"/traffic", {http::verb::get}},
    };
    for (const auto& [path, methods] : paths) {
        for (auto m : methods) routes.add(m, path, forward);
    }
}

}  // namespace korvane::api
