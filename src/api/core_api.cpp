/*
 * Answers the HTTP requests that inspect and steer a running proxy core. A request passes the
 * cross-origin layer, the route table picks a handler by verb and path, and a small wrapper hands
 * that handler its own copy of the state. Handlers read their input, check the password, then work
 * with the shared observer, the router, the global outbound registry or the quit channel. The
 * start routine opens the listener before it spawns the server task, and returns the receiving end
 * of the quit channel, on which the core learns that it should end.
 */
#include "api/core_api.hpp"

#include "api/observe_json.hpp"
#include "api/probe_text.hpp"
#include "api/trace_probe.hpp"
#include "config/schema.hpp"
#include "net/socket_helpers.hpp"
#include "platform/process_memory.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/outbound/selector.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "proxy/outbound/http_fetch.hpp"
#include "utils/shutdown.hpp"
#include "utils/utf8.hpp"

namespace korvane::api {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLog = "korvane::api::core_api";

struct SelectorUpdate {
    std::string outbound;
    std::string selected;
};
constexpr config::FieldDesc kSelectorFields[] = {
    config::field<&SelectorUpdate::outbound>("outbound", config::Presence::Required),
    config::field<&SelectorUpdate::selected>("selected", config::Presence::Required),
};
constexpr config::RecordDesc kSelectorUpdate{"SelectorUpdate", kSelectorFields};

// The initial Rule only gives the member a defined value. As the key is Required below, a body
// without a mode ends in a refusal and does not switch the router to Rule.
struct ModeUpdate {
    config::RouterMode mode = config::RouterMode::Rule;
};
constexpr config::FieldDesc kModeFields[] = {
    config::field<&ModeUpdate::mode>("mode", config::Presence::Required),
};
constexpr config::RecordDesc kModeUpdate{"ModeUpdate", kModeFields};

using Handler = asio::awaitable<HttpResponse> (*)(const CoreApiState&, const HttpRequest&);

// A refusal that says why, for a client that would otherwise see a bare status.
HttpResponse refused(http::status status, std::string reason) {
    return json_response(nlohmann::ordered_json{{"error", std::move(reason)}}, status);
}

asio::awaitable<HttpResponse> get_mode(const CoreApiState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    co_return json_response(nlohmann::ordered_json{{"mode", config::router_mode_name(state.router->mode())}});
}

asio::awaitable<HttpResponse> put_mode(const CoreApiState& state, const HttpRequest& req) {
    ModeUpdate update;
    // The body is read before the password is checked, so a malformed body gets its own refusal
    // whatever the password. set_mode comes after both tests, which keeps a refused request from
    // touching the router.
    if (auto refusal = extract_json_record(req, kModeUpdate, &update)) co_return *refusal;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    state.router->set_mode(update.mode);
    co_return status_response(http::status::ok);
}

asio::awaitable<HttpResponse> get_observe(const CoreApiState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    // A platform that cannot tell its memory use is reported as 0 rather than as a failed request.
    uint64_t memory = platform::process_memory_usage().value_or(0);
    co_return json_response(observe_summary_json(*state.observer, memory));
}

asio::awaitable<HttpResponse> get_outbounds(const CoreApiState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    co_return json_response(outbounds_json(*state.observer, proxy::OutboundRegistry::global().entries()));
}

asio::awaitable<HttpResponse> get_connections(const CoreApiState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    // An explicit array makes a core without connections answer []; a default-constructed JSON
    // value would come out as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& record : state.observer->connections()) list.push_back(connection_info_json(*record));
    co_return json_response(list);
}

// Reads the query first, then checks the password, and closes nothing until both have passed.
// `all` must be exactly true or false; other spellings such as 1 or True are refused. all=false
// counts like a missing `all`: all=false&id=7 closes connection 7, while all=false alone ends in
// the bad request at the bottom.
asio::awaitable<HttpResponse> delete_connections(const CoreApiState& state, const HttpRequest& req) {
    auto query = extract_query(req);
    if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return *refusal;
    const auto& params = std::get<QueryParams>(query);
    bool all = false;
    if (auto text = params.get("all")) {
        if (*text != "true" && *text != "false")
            co_return QueryParams::refusal("all: provided string was not `true` or `false`");
        all = *text == "true";
    }
    auto id = params.get("id");
    auto outbound = params.get("outbound");
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    // The widest selection wins: all, then one id, then one outbound.
    if (all) {
        state.observer->close_all_connections();
    } else if (id) {
        // Of the three selections only the id can answer not found. Closing by outbound gives 204
        // whether or not a connection matched.
        if (!state.observer->close_connection(*id))
            co_return refused(http::status::not_found, fmt::format("no connection has the id {}", *id));
    } else if (outbound) {
        state.observer->close_outbound_connections(*outbound);
    } else {
        co_return refused(http::status::bad_request,
                          "say which connections to close: all=true, id={connection id} or outbound={tag}");
    }
    co_return status_response(http::status::no_content);
}

asio::awaitable<HttpResponse> get_traffic(const CoreApiState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& stat : state.observer->traffic()) list.push_back(traffic_entry_json(stat));
    co_return json_response(list);
}

asio::awaitable<HttpResponse> get_trace(const CoreApiState& state, const HttpRequest& req) {
    auto query = extract_query(req);
    if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return *refusal;
    std::string tag;
    if (auto missing = std::get<QueryParams>(query).require("tag", tag)) co_return *missing;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    proxy::OutboundPtr outbound = find_outbound(tag);
    if (!outbound) co_return status_response(http::status::not_found);
    auto traced = co_await trace_outbound(state.observer, tag, outbound->dns());
    if (traced) co_return json_response(trace_result_json(traced.value()));
    // The last probe now tells that the outbound failed; a failure is no latency sample, so the
    // average keeps describing the traces that got through.
    state.observer->store_cleared_probe(tag);
    // The same one-line text goes to the log and to the client, so a 502 can be matched with its
    // log line.
    const std::string reason = traced.error().one_line();
    KLOG_WARN(kLog, "trace through outbound '{}' failed: {}", tag, reason);
    co_return refused(http::status::bad_gateway, reason);
}

// Three tests narrow the request down, each with its own refusal: the tag must exist (404), the
// outbound must be a group (404), and the wanted member must belong to it (400). as_selector gives
// an empty result for an outbound that is no group.
asio::awaitable<HttpResponse> put_selector(const CoreApiState& state, const HttpRequest& req) {
    SelectorUpdate update;
    if (auto refusal = extract_json_record(req, kSelectorUpdate, &update)) co_return *refusal;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    proxy::OutboundPtr outbound = find_outbound(update.outbound);
    if (!outbound)
        co_return refused(http::status::not_found, fmt::format("can not find outbound: {}", update.outbound));
    auto group = outbound->as_selector();
    if (!group)
        co_return refused(http::status::not_found,
                          fmt::format("outbound '{}' is a {} outbound, not a selector or urltest group",
                                      update.outbound, outbound->protocol()));
    if (!group->select(update.selected))
        co_return refused(http::status::bad_request,
                          fmt::format("'{}' is not a member of the group '{}'", update.selected, update.outbound));
    co_return status_response(http::status::ok);
}

asio::awaitable<HttpResponse> get_quit(const CoreApiState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    // send does not wait for the core, so the 200 says that the quit was asked for, not that the
    // core has stopped.
    state.quit_sender->send();
    co_return status_response(http::status::ok);
}

// The answer body sits whole in memory until it is written out as JSON.
constexpr size_t kRequestBodyCap = size_t{16} << 20;

// GCC 12 at -O2 pairs the aligned_alloc of Asio's frame allocator with the frame's member
// operator delete, which hands the block back to that allocator, and warns of a mismatch
// (-Wmismatched-new-delete) at this coroutine's end: false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Fetches a URL with GET through one named outbound and returns the far server's answer as JSON.
// The far status is a field of that JSON, so a far 404 still comes back as an answered request,
// while a 404 of this handler means an unknown tag.
asio::awaitable<HttpResponse> get_request(const CoreApiState& state, const HttpRequest& req) {
    // The clock starts before the query is parsed, so duration_ms covers parsing and the outbound
    // lookup as well as the fetch.
    auto start = std::chrono::steady_clock::now();
    auto query = extract_query(req);
    if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return *refusal;
    const auto& params = std::get<QueryParams>(query);
    std::string tag, url;
    if (auto missing = params.require("tag", tag)) co_return *missing;
    if (auto missing = params.require("url", url)) co_return *missing;
    uint64_t max_redirects = 5;
    if (auto bad = params.read_unsigned("max_redirects", max_redirects)) co_return *bad;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);

    proxy::OutboundPtr outbound = find_outbound(tag);
    if (!outbound) co_return status_response(http::status::not_found);
    auto dns = outbound->dns();
    auto timeout = outbound->connect_timeout();
    auto fetched = co_await proxy::fetch_with_timeout(timeout, std::move(url), http::verb::get, outbound,
                                                      std::move(dns), max_redirects, nullptr);
    if (!fetched) {
        // A timeout becomes 504 and other fetch errors 502, so a client can tell a slow path from
        // a broken one.
        bool timed_out = fetched.error().is(ErrorKind::timeout);
        co_return status_response(timed_out ? http::status::gateway_timeout : http::status::bad_gateway);
    }
    const proxy::FetchResponse& res = fetched.value();
    // The size is tested after the fetch: a body of 16777216 bytes still passes, one byte more
    // gives 502 instead of a cut body.
    if (res.body.size() > kRequestBodyCap) co_return status_response(http::status::bad_gateway);
    auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string_view body(reinterpret_cast<const char*>(res.body.data()), res.body.size());
    // JSON strings must be valid UTF-8, so the body is converted first; a binary one such as an
    // image does not come back byte for byte.
    nlohmann::ordered_json answer{{"status", res.status},
                                  {"headers", visible_headers(res.headers)},
                                  {"body", utf8_lossy(body)},
                                  {"duration_ms", static_cast<uint64_t>(duration.count())}};
    co_return json_response(answer);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

QuitSender::QuitSender(std::shared_ptr<QuitChannel> channel) : channel_(std::move(channel)) {}

// Copies of CoreApiState share one QuitSender through a shared pointer, so the end of a
// per-request copy does not close the channel.
QuitSender::~QuitSender() { channel_->close(); }

void QuitSender::send() {
    // A full channel already holds a request the core has not taken yet; a closed one has no
    // core waiting. Either way there is nothing to wait for.
    channel_->try_send(boost::system::error_code{});
}

// A lookup error is folded into a null pointer, so callers have one test for an unknown tag and
// choose the refusal themselves.
proxy::OutboundPtr find_outbound(std::string_view tag) {
    auto found = proxy::OutboundRegistry::global().get(tag);
    return found ? std::move(found).value() : nullptr;
}

Service core_api_service(CoreApiState state) {
    auto shared = std::make_shared<const CoreApiState>(std::move(state));
    auto routes = std::make_shared<RouteTable>();
    // bind adds no password check, so a new handler has to call check_api_password itself, as the
    // ones above do.
    auto bind = [shared](Handler h) -> Service {
        // Each request works on its own copy of the state; the handles inside are shared.
        return [shared, h](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
            // The copy sits in this coroutine's frame, so the reference given to the handler stays
            // valid across its waits. The captures are read before the first wait; req is only a
            // reference and must live until the handler ends.
            CoreApiState copy = *shared;
            co_return co_await h(copy, req);
        };
    };
    routes->add(http::verb::get, "/observe", bind(&get_observe));
    routes->add(http::verb::get, "/outbounds", bind(&get_outbounds));
    routes->add(http::verb::put, "/selector", bind(&put_selector));
    routes->add(http::verb::get, "/mode", bind(&get_mode));
    routes->add(http::verb::put, "/mode", bind(&put_mode));
    routes->add(http::verb::get, "/connections", bind(&get_connections));
    routes->add(http::verb::delete_, "/connections", bind(&delete_connections));
    routes->add(http::verb::get, "/trace", bind(&get_trace));
    routes->add(http::verb::get, "/request", bind(&get_request));
    routes->add(http::verb::get, "/quit", bind(&get_quit));
    routes->add(http::verb::get, "/traffic", bind(&get_traffic));
    Service inner = [routes](const HttpRequest& req) { return routes->dispatch(req); };
    return [inner, password = shared->password](const HttpRequest& req) { return cors_layer(req, inner, password); };
}

// The shared acceptor stays in this coroutine's frame, as serve_http works on a bare reference to
// it for as long as it runs.
asio::awaitable<void> core_api_server_task(tcp::endpoint address, std::shared_ptr<tcp::acceptor> acceptor,
                                           Service service) {
    // Port 0 asks the system for one: the line tells the port it chose.
    boost::system::error_code ec;
    if (auto bound = acceptor->local_endpoint(ec); !ec) address = bound;
    std::string host = address.address().to_string();
    // Brackets keep the port apart from the colons of an IPv6 address: ::1 with port 80 is logged
    // as [::1]:80.
    if (address.address().is_v6()) host = "[" + host + "]";
    KLOG_INFO(kLog, "Core API server listening on {}:{}", host, address.port());
    co_await serve_http(*acceptor, std::move(service), kLog);
    KLOG_INFO(kLog, "Core API server exited");
}

// The listener is bound here rather than in the server task, so a port already in use comes back
// to the caller as an error. On that early return the service goes too, and with it the
// QuitSender.
Result<std::shared_ptr<QuitChannel>> start_core_api(const config::ApiConfig& api, const tcp::endpoint& address) {
    auto& io = Runtime::current().io();
    proxy::RouterPtr router = proxy::get_router();
    proxy::ObserverPtr observer = proxy::get_observer();
    // Handlers use the observer without testing it for null, so a missing one has to stop the
    // start here.
    if (!observer) return Error("require observer.");
    auto receiver = std::make_shared<QuitChannel>(io.get_executor(), 1);
    CoreApiState state{api.password, std::move(observer), std::move(router), std::make_shared<QuitSender>(receiver)};
    Service service = core_api_service(std::move(state));
    KV_TRY_ASSIGN(tcp::acceptor acceptor, net::bind_tcp_listener(io.get_executor(), address)
                                              .context(fmt::format("cannot listen on {}", proxy::SocketAddr::from(address))));
    if (api.password.empty() && !address.address().is_loopback())
        KLOG_WARN(kLog, "Core API listens on {} without a password: anyone who reaches it can steer the core",
                  address.address().to_string());
    // The task takes over the service and through it the QuitSender. Once the task and its
    // requests have let go of it, the channel closes, so the receiver wakes even if nobody called
    // /quit.
    spawn_tracked(core_api_server_task(address, std::make_shared<tcp::acceptor>(std::move(acceptor)),
                                       std::move(service)));
    return receiver;
}

}  // namespace korvane::api
