/*
 * Turns HTTP requests into calls on the shared `CoreManager` and its results into JSON answers. A
 * route's closure holds the shared state and passes a copy to a plain handler function, which
 * checks the password itself before it touches the manager. Handlers that take input parse it
 * first, so a malformed request is refused as such even when the password is wrong too. Guards
 * given by the caller wrap the routes that change something and the health route; the other
 * reading routes rest on the password check alone.
 */
#include "api/management.hpp"

#include "config/record_reader.hpp"
#include "platform/program_path.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace korvane::api {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLog = "korvane::api::management";

// The configuration travels as one JSON string, which is handed to the manager unparsed.
struct SetConfigRequest {
    std::string config;
};
constexpr config::FieldDesc kSetConfigFields[] = {
    config::field<&SetConfigRequest::config>("config", config::Presence::Required),
};
// `extract_json_record` gets its target as `void*`, so the compiler can not tell when a
// description is paired with the wrong struct. Pass this one only with a `SetConfigRequest`.
constexpr config::RecordDesc kSetConfigRequest{"SetConfigRequest", kSetConfigFields};

struct SetCorePathRequest {
    std::string core_path;
};
constexpr config::FieldDesc kSetCorePathFields[] = {
    config::field<&SetCorePathRequest::core_path>("core_path", config::Presence::Required),
};
constexpr config::RecordDesc kSetCorePathRequest{"SetCorePathRequest", kSetCorePathFields};

// Handed to the manager's `logs` when the query has no "tail".
constexpr uint64_t kDefaultTail = 200;

using Handler = asio::awaitable<HttpResponse> (*)(const ManagementState&, const HttpRequest&);

json ok_status() { return json{{"status", "ok"}}; }

// Gives null for a missing pid, so the key is present in every answer that uses it.
json pid_json(const std::optional<uint32_t>& pid) { return pid ? json(*pid) : json(nullptr); }

asio::awaitable<HttpResponse> put_core_config(const ManagementState& state, const HttpRequest& req) {
    SetConfigRequest body;
    if (auto refusal = extract_json_record(req, kSetConfigRequest, &body)) co_return *refusal;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    auto stored = state.core_manager->set_config(std::move(body.config));
    if (!stored.ok()) {
        // The reason goes to the log only; the client gets a bare 400.
        KLOG_WARN(kLog, "Invalid config: {}", stored.error().one_line());
        co_return status_response(http::status::bad_request);
    }
    co_return json_response(ok_status());
}

json error_body(const std::string& message) { return json{{"message", message}, {"status", "error"}}; }

// Unlike a refused configuration, a refused path is explained to the client: the same message goes
// into the log and the JSON body.
asio::awaitable<HttpResponse> put_core_path(const ManagementState& state, const HttpRequest& req) {
    SetCorePathRequest body;
    if (auto refusal = extract_json_record(req, kSetCorePathRequest, &body)) co_return *refusal;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    // The manager runs what is named here with its own rights: nothing another account could
    // put in its place.
    auto checked = platform::check_trusted_program(body.core_path);
    if (!checked.ok()) {
        std::string message = fmt::format("Core path {} refused: {}", body.core_path, checked.error().one_line());
        KLOG_WARN(kLog, "{}", message);
        co_return json_response(error_body(message), http::status::bad_request);
    }
    // What is stored is the value the check returned, not the text of the request.
    state.core_manager->set_core_path(std::move(checked).value());
    co_return json_response(ok_status());
}

asio::awaitable<HttpResponse> post_core_stop(const ManagementState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    co_await state.core_manager->stop();
    co_return json_response(json{{"status", "stopped"}});
}

// Shared by start and restart. It checks no password, so callers must do that first; `restart`
// only picks the wording of the log line and the answer, and stopping the old core is the caller's
// part.
asio::awaitable<HttpResponse> started_answer(const ManagementState& state, bool restart) {
    auto started = co_await state.core_manager->start();
    if (!started.ok()) {
        // The error's own message: the causes behind it are for the log.
        const std::string& message = started.error().message();
        if (restart) {
            KLOG_ERROR(kLog, "Failed to restart core: {}", message);
        } else {
            KLOG_ERROR(kLog, "Failed to start core: {}", message);
        }
        // Not started: the state of the manager (its configuration, the core path) or the core's
        // refusal of its configuration stands in the way.
        co_return json_response(error_body(message), http::status::conflict);
    }
    // The pid is asked for after the start has succeeded and is null if the manager has none by
    // then.
    co_return json_response(
        json{{"pid", pid_json(state.core_manager->status().pid)}, {"status", restart ? "restarted" : "started"}});
}

asio::awaitable<HttpResponse> post_core_start(const ManagementState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    HttpResponse res = co_await started_answer(state, false);
    co_return res;
}

// The stop is awaited before the start begins. It is not undone when the start fails: the client
// then gets 409 with the error.
asio::awaitable<HttpResponse> post_core_restart(const ManagementState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    co_await state.core_manager->stop();
    HttpResponse res = co_await started_answer(state, true);
    co_return res;
}

asio::awaitable<HttpResponse> get_core_status(const ManagementState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    // One snapshot serves the whole answer, so pid, exit code and running state come from the same
    // call. The path goes through `utf8_lossy` because JSON text must be UTF-8, which a file path
    // need not be.
    CoreStatus s = state.core_manager->status();
    co_return json_response(json{{"config_api_port", s.config_api_port},
                                 {"core_path", utf8_lossy(s.core_path)},
                                 {"exit_code", s.exit_code ? json(*s.exit_code) : json(nullptr)},
                                 {"pid", pid_json(s.pid)},
                                 {"running", s.running},
                                 {"work_dir", s.work_dir}});
}

asio::awaitable<HttpResponse> get_core_workspace(const ManagementState& state, const HttpRequest& req) {
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    co_return json_response(json{{"work_dir", state.core_manager->status().work_dir}});
}

asio::awaitable<HttpResponse> get_core_logs(const ManagementState& state, const HttpRequest& req) {
    auto query = extract_query(req);
    if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return *refusal;
    // `read_unsigned` leaves this untouched when the key is absent: "?tail=50" asks for 50, no
    // query for 200, and a value that is no number is refused.
    uint64_t tail = kDefaultTail;
    if (auto bad = std::get<QueryParams>(query).read_unsigned("tail", tail)) co_return *bad;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    json list = json::array();
    for (auto& entry : state.core_manager->logs(tail))
        list.push_back(json{{"message", std::move(entry.message)}, {"timestamp", std::move(entry.timestamp)}});
    co_return json_response(json{{"logs", std::move(list)}});
}

}  // namespace

// The choice is made once, when the route is built: with a password `inner` comes back unwrapped,
// without one the peer's address is tested on each request and others get 403. It does not check
// the password, which stays with `inner`.
Service loopback_unless_password(const std::string& password, Service inner) {
    if (!password.empty()) return inner;
    return [inner = std::move(inner)](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
        if (!req.peer.is_loopback()) co_return status_response(http::status::forbidden);
        HttpResponse res = co_await inner(req);
        co_return res;
    };
}

// The closure owns its copy of the password, since it outlives this call and runs for each
// request.
Service password_first(std::string password, Service inner) {
    return [password = std::move(password), inner = std::move(inner)](const HttpRequest& req)
               -> asio::awaitable<HttpResponse> {
        if (auto denied = check_api_password(req.msg, password)) co_return status_response(*denied);
        HttpResponse res = co_await inner(req);
        co_return res;
    };
}

// `changes` is applied outside the bound handler, so it can refuse a request before the body is
// read or the password compared. A new route that alters the core belongs among the wrapped ones.
void add_management_routes(RouteTable& routes, ManagementState state, const RouteGuard& changes) {
    auto shared = std::make_shared<const ManagementState>(std::move(state));
    auto bind = [shared](Handler h) -> Service {
        return [shared, h](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
            // Handlers take the state by reference and may suspend, as in `stop` or `start`. The
            // copy lives in this coroutine's frame until the handler is done, and keeps the
            // manager alive with it.
            ManagementState copy = *shared;
            HttpResponse res = co_await h(copy, req);
            co_return res;
        };
    };
    routes.add(http::verb::put, "/api/core/config", changes(bind(&put_core_config)));
    routes.add(http::verb::put, "/api/core/path", changes(bind(&put_core_path)));
    routes.add(http::verb::post, "/api/core/start", changes(bind(&post_core_start)));
    routes.add(http::verb::post, "/api/core/stop", changes(bind(&post_core_stop)));
    routes.add(http::verb::post, "/api/core/restart", changes(bind(&post_core_restart)));
    routes.add(http::verb::get, "/api/core/status", bind(&get_core_status));
    routes.add(http::verb::get, "/api/core/workspace", bind(&get_core_workspace));
    routes.add(http::verb::get, "/api/core/logs", bind(&get_core_logs));
}

// The handler checks no password, so who may see the answer is up to `guard` alone. "status" is
// "ok" whenever the server answers, even with the core down; "core_running" tells about the core.
void add_health_route(RouteTable& routes, std::shared_ptr<CoreManager> core_manager,
                      std::shared_ptr<PersistStore> store, const RouteGuard& guard) {
    routes.add(http::verb::get, "/api/health",
               guard([core_manager, store](const HttpRequest&) -> asio::awaitable<HttpResponse> {
                   CoreStatus s = core_manager->status();
                   co_return json_response(json{{"core_pid", pid_json(s.pid)},
                                                {"core_running", s.running},
                                                {"persist_entries", store->len()},
                                                {"status", "ok"}});
               }));
}

}  // namespace korvane::api
