/*
 * Answers the HTTP requests that read, write and delete the entries of a PersistStore. The
 * handlers share one constant PersistState, and each checks the form of its request first, then
 * the password, and only then touches the store. Changes go to memory first; the handler then
 * waits for the save, which on_disk moves off the calling thread when a Runtime exists.
 * add_persist_routes binds the handlers to that state and wraps the changing ones in the guard it
 * is given.
 */
#include "api/management.hpp"
#include "utils/runtime.hpp"
#include "utils/utf8.hpp"

namespace korvane::api {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

// Serves both as the registered route prefix and as the length path_key cuts off, so the two
// cannot drift apart.
constexpr std::string_view kKeyPrefix = "/api/persist/";

struct PersistState {
    std::string password;
    std::shared_ptr<PersistStore> store;
};

// The {key} segment, percent-decoded ("+" stays itself in a path); a broken escape stays as
// written. A key that does not decode to UTF-8 is refused.
std::variant<std::string, HttpResponse> path_key(const HttpRequest& req) {
    std::string_view target = req.msg.target();
    // The query goes first, then the prefix: "/api/persist/a%20b?x=1" leaves "a%20b", which
    // decodes to "a b". substr throws when the target is shorter than the prefix, so only handlers
    // registered under kKeyPrefix may call this.
    std::string_view segment = target.substr(0, target.find('?')).substr(kKeyPrefix.size());
    std::string key = percent_decode(segment, false);
    // Checked after decoding, because escapes can produce bytes the raw target never showed: "%FF"
    // becomes a lone 0xFF and is refused with 400.
    if (!valid_utf8(key))
        return text_response(http::status::bad_request, "Invalid URL: the path segment is not valid UTF-8");
    return key;
}

// Saving blocks on the disk: it runs on the pool for blocking work when there is one.
asio::awaitable<void> on_disk(std::function<void()> work) {
    // Without a Runtime there is no pool to hand the work to, so it runs on the calling thread and
    // is done before the first suspension.
    if (!Runtime::exists()) {
        work();
        co_return;
    }
    co_await run_blocking(std::move(work));
}

// GCC 12 destroys a lambda temporary of a co_await expression twice: the work is a local first.
asio::awaitable<void> save(std::shared_ptr<PersistStore> store) {
    // The lambda holds its own shared_ptr, which keeps the store alive until the save ends,
    // whichever thread runs it.
    std::function<void()> work = [store] { store->save(); };
    co_await on_disk(std::move(work));
}

asio::awaitable<HttpResponse> get_persist(const PersistState& state, const HttpRequest& req) {
    auto key = path_key(req);
    // path_key yields either the key or a finished answer; std::get on the key further down is
    // valid only after this return.
    if (auto* refusal = std::get_if<HttpResponse>(&key)) co_return *refusal;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    auto value = state.store->get(std::get<std::string>(key));
    if (!value) co_return status_response(http::status::not_found);
    // The stored JSON text goes out as a string and is not parsed again: a stored true comes back
    // as {"value":"true"}.
    co_return json_response(json{{"value", *value}});
}

asio::awaitable<HttpResponse> put_persist(const PersistState& state, const HttpRequest& req) {
    auto key = path_key(req);
    if (auto* refusal = std::get_if<HttpResponse>(&key)) co_return *refusal;
    auto body = extract_json_body(req);
    if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return *refusal;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    const nlohmann::json& doc = std::get<JsonBody>(body).value;
    // Points into body, which lives to the end of the coroutine, so the document is not copied. An
    // object with a "value" member stores that member alone, anything else is stored whole:
    // {"value":1} stores 1, while {"a":1} and [1] are kept as they are.
    const nlohmann::json* value = &doc;
    if (doc.is_object()) {
        auto member = doc.find("value");
        if (member != doc.end()) value = &*member;
    }
    // Must come before the save, which writes a snapshot of the entries in memory.
    state.store->set(std::move(std::get<std::string>(key)), compact_json_text(*value));
    co_await save(state.store);
    co_return status_response(http::status::ok);
}

asio::awaitable<HttpResponse> delete_persist(const PersistState& state, const HttpRequest& req) {
    auto key = path_key(req);
    if (auto* refusal = std::get_if<HttpResponse>(&key)) co_return *refusal;
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    // An absent key changes nothing, so it answers 404 without a disk write.
    if (!state.store->remove(std::get<std::string>(key))) co_return status_response(http::status::not_found);
    co_await save(state.store);
    co_return status_response(http::status::ok);
}

// Words for the error messages of delete_persist_keys. Arrays fall under the default, together
// with the kinds that have no case of their own.
std::string_view json_kind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "unit value";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer";
        case nlohmann::json::value_t::number_float: return "floating point";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::object: return "map";
        default: return "sequence";
    }
}

asio::awaitable<HttpResponse> delete_persist_keys(const PersistState& state, const HttpRequest& req) {
    auto body = extract_json_body(req);
    if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return *refusal;
    const nlohmann::json& doc = std::get<JsonBody>(body).value;
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    if (!doc.is_array())
        co_return text_response(http::status::unprocessable_entity,
                                prefix + fmt::format("invalid type: {}, expected a sequence", json_kind(doc)));
    // All elements are checked and collected before any is removed, so one bad element leaves the
    // store untouched: ["a", 5] is answered with "[1]: invalid type: integer, expected a string".
    std::vector<std::string> keys;
    for (size_t i = 0; i < doc.size(); ++i) {
        if (!doc[i].is_string())
            co_return text_response(http::status::unprocessable_entity,
                                    prefix + fmt::format("[{}]: invalid type: {}, expected a string", i,
                                                         json_kind(doc[i])));
        keys.push_back(doc[i].get<std::string>());
    }
    if (auto denied = check_api_password(req.msg, state.password)) co_return status_response(*denied);
    // Removal and save form one piece of work, since remove_keys saves by itself; the lambda owns
    // the keys and a share of the store.
    std::function<void()> work = [store = state.store, keys = std::move(keys)] { store->remove_keys(keys); };
    co_await on_disk(std::move(work));
    co_return status_response(http::status::ok);
}

using Handler = asio::awaitable<HttpResponse> (*)(const PersistState&, const HttpRequest&);

}  // namespace

void add_persist_routes(RouteTable& routes, std::string password, std::shared_ptr<PersistStore> store,
                        const RouteGuard& changes) {
    auto shared = std::make_shared<const PersistState>(PersistState{std::move(password), std::move(store)});
    auto bind = [shared](Handler h) -> Service {
        // The captures live in the closure and not in the coroutine frame, so the Service must
        // outlive every call it has started; the handler's state reference depends on the same
        // closure.
        return [shared, h](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
            HttpResponse res = co_await h(*shared, req);
            co_return res;
        };
    };
    // Reading is registered without the guard; the three changing routes below go through it.
    routes.add_segment(http::verb::get, std::string(kKeyPrefix), bind(&get_persist));
    routes.add_segment(http::verb::put, std::string(kKeyPrefix), changes(bind(&put_persist)));
    routes.add_segment(http::verb::delete_, std::string(kKeyPrefix), changes(bind(&delete_persist)));
    // The bare path, without the final slash of kKeyPrefix: this route takes its keys from the
    // body.
    routes.add(http::verb::delete_, "/api/persist", changes(bind(&delete_persist_keys)));
}

}  // namespace korvane::api
