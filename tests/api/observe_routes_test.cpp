// The mode, observation, connection, traffic and trace routes, called as the server calls them,
// against an Observer and registry entries the tests fill.

#include "api/core_api.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "api/api_test_util.hpp"
#include "support/python_peer.hpp"
#include "api/observe_json.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/outbound/selector.hpp"
#include "support/log_capture.hpp"
#include "proxy/outbound/http_fetch.hpp"

namespace korvane::api {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// Each test fills an Observer, a Router and the process-wide outbound registry, sends requests to
// the core API service and checks status, body and side effects. A request goes through
// Routes::call, which builds a fresh service around a copy of the fixture's state; the copies
// point at the same Observer and Router, so what one call changes the next one sees. Outbounds are
// looked up in the registry, which outlives a test, so tests pick tags of their own. The trace
// tests add a local Python web server and an environment variable that names it, set before a
// trace is asked for.
std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

proxy::TargetAddr addr(std::string_view text) { return proxy::TargetAddr::parse(text).value(); }

// Builds a direct outbound and puts it in the global registry under its tag. Nothing here takes it
// out again, so it stays for the tests that run later in the same process; a new test should use a
// tag prefix of its own.
proxy::OutboundPtr direct(const std::string& tag) {
    config::OutboundConfig cfg;
    cfg.type = "direct";
    cfg.connect_timeout = 5;
    auto& registry = proxy::OutboundRegistry::global();
    auto out = proxy::DirectOutbound::create(tag, cfg, registry).value();
    registry.insert(tag, out);
    return out;
}

// Two direct outbounds "{name}-a" and "{name}-b" and the selector "{name}-g" over them, registered.
proxy::OutboundPtr selector_of_two(const std::string& name, const std::string& default_member) {
    // The members go into the registry before the group is built, because the group knows them by
    // tag alone and its create is handed that registry.
    direct(name + "-a");
    direct(name + "-b");
    config::OutboundConfig gc;
    gc.type = "selector";
    gc.outbounds = std::vector<std::string>{name + "-a", name + "-b"};
    gc.default_outbound = default_member;
    auto& registry = proxy::OutboundRegistry::global();
    auto group = proxy::SelectorOutbound::create(name + "-g", gc, registry).value();
    registry.insert(name + "-g", group);
    return group;
}

class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        state.password = "pw";
        state.observer = observer;
        // With no rules and the mode Rule, the first read of /mode must answer "rule", the
        // starting point of the mode test.
        state.router = std::make_shared<proxy::Router>(std::vector<proxy::Rule>{}, config::RouterMode::Rule, nullptr);
    }

    // Sends one request and waits for its answer. The coroutine captures the arguments by
    // reference, which holds because run_async hands back the finished response before this
    // function returns. An empty auth sends no authorization header, which is a different case
    // from a wrong password, and an empty body sends no content type either.
    HttpResponse call(http::verb method, const std::string& target, std::string body = {},
                      std::string auth = "pw", std::string content_type = "application/json") {
        return test::run_async([&](auto ex) -> asio::awaitable<HttpResponse> {
            // The service takes its state by move, so it gets a copy and the fixture's own stays
            // usable for the next call. The quit channel is tied to this run's executor and is
            // therefore made anew here and not kept in the fixture.
            CoreApiState s = state;
            s.quit_sender = std::make_shared<QuitSender>(std::make_shared<QuitChannel>(ex, 1));
            Service service = core_api_service(std::move(s));
            HttpRequest req;
            req.msg.method(method);
            req.msg.target(target);
            if (!auth.empty()) req.msg.set(http::field::authorization, auth);
            if (!body.empty()) {
                req.msg.set(http::field::content_type, content_type);
                req.msg.body() = body;
            }
            co_return co_await service(req);
        });
    }

    // Registers an open connection and keeps a copy of its cancel signal under the connection's
    // id. Copies of a signal share one state, so a test sees through handles whether a route
    // cancelled the connection.
    proxy::RecordPtr track(const std::string& outbound, std::string_view dst = "example.com:443") {
        auto rec = std::make_shared<proxy::ConnectionRecord>("in", outbound, std::nullopt, addr(dst), addr(dst), false,
                                                             false);
        proxy::CancelSignal handle;
        handles[rec->id] = handle;
        observer->add_connection(rec, handle);
        return rec;
    }

    // SetUp copies this pointer into state, and the routes use that copy. A test that replaces the
    // Observer must assign both, or track would fill one Observer while the routes read another.
    std::shared_ptr<proxy::Observer> observer = std::make_shared<proxy::Observer>();
    CoreApiState state;
    std::map<std::string, proxy::CancelSignal> handles;
};

// The rows run in order against one router, so mode_after carries over: the first row sets
// "proxy", the second "direct", and each later row must leave "direct" in place. Moving a row
// changes what its neighbours should expect. The update is accepted as an object, where unknown
// keys are ignored, or as an array of one element.
TEST_F(Routes, ModeIsReadAndReplaced) {
    struct Case {
        std::string body;
        http::status status;
        std::string in_body;  // part of the refusal text
        std::string mode_after;
    } cases[] = {
        {R"(["proxy"])", http::status::ok, "", "proxy"},
        {R"({"mode":"direct","other":[1,2]})", http::status::ok, "", "direct"},
        {R"({"mode":"direct"})", http::status::ok, "", "direct"},  // already in force
        {R"({})", http::status::unprocessable_entity, "missing field", "direct"},
        {R"({"mode":"Proxy"})", http::status::unprocessable_entity, "unknown variant", "direct"},
        {R"({"mode":1})", http::status::unprocessable_entity, "mode", "direct"},
        {R"({"mode":"rule","mode":"proxy"})", http::status::unprocessable_entity, "duplicate field", "direct"},
        {R"([])", http::status::unprocessable_entity, "struct ModeUpdate with 1 element", "direct"},
        {R"({"mode":)", http::status::bad_request, "Failed to parse the request body as JSON", "direct"},
    };
    EXPECT_EQ(call(http::verb::get, "/mode").body(), R"({"mode":"rule"})");
    for (const auto& c : cases) {
        auto r = call(http::verb::put, "/mode", c.body);
        EXPECT_EQ(r.result(), c.status) << c.body;
        // An empty in_body is found at position 0 of any text, so for the accepted rows this check
        // passes whatever the body is.
        EXPECT_NE(r.body().find(c.in_body), std::string::npos) << c.body << " -> " << r.body();
        auto got = call(http::verb::get, "/mode");
        EXPECT_EQ(got[http::field::content_type], "application/json");
        EXPECT_EQ(got.body(), R"({"mode":")" + c.mode_after + R"("})") << c.body;
    }
    // Extraction answers before the access check; a refused check changes nothing.
    EXPECT_EQ(call(http::verb::put, "/mode", R"(["rule"])", "wrong", "text/plain").result(),
              http::status::unsupported_media_type);
    // Here the body and its content type are good, so the password alone decides, and the refusal
    // has an empty body.
    auto denied = call(http::verb::put, "/mode", R"(["rule"])", "wrong");
    EXPECT_EQ(denied.result(), http::status::unauthorized);
    EXPECT_EQ(denied.body(), "");
    EXPECT_EQ(call(http::verb::get, "/mode", {}, "").result(), http::status::unauthorized);
    // Read from the router itself and not through the route: both refused requests asked for
    // "rule", and the mode is still Direct.
    EXPECT_EQ(state.router->mode(), config::RouterMode::Direct);
}

TEST_F(Routes, ConnectionsAreListedWithEveryKeyInOrder) {
    EXPECT_EQ(call(http::verb::get, "/connections").body(), "[]");
    auto v6 = std::make_shared<proxy::ConnectionRecord>("in", "out", 3, addr("[2001:db8::1]:53"),
                                                        addr("[2001:db8::1]:53"), true, true);
    observer->add_connection(v6, proxy::CancelSignal());
    // The counters move after the connection was added, so the listing has to read the record's
    // present values, 7 and 9, and not those from the time of registration.
    v6->upload += 7;
    v6->download += 9;
    auto r = call(http::verb::get, "/connections");
    ASSERT_EQ(r.result(), http::status::ok);
    auto list = ordered_json::parse(r.body());
    ASSERT_EQ(list.size(), 1u);
    const auto& j = list[0];
    // ordered_json keeps keys in the order of the text, so this comparison fixes their order as
    // well as their names. The plain nlohmann::json would sort them and hide a change.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "inbound_tag", "outbound_tag", "matched_rule_index", "dst",
                                                    "ip", "is_fakeip", "is_udp", "upload", "download",
                                                    "start_time"}));
    EXPECT_EQ(j["id"], v6->id);
    EXPECT_EQ(j["matched_rule_index"], 3);
    EXPECT_EQ(j["dst"], "[2001:db8::1]:53");
    EXPECT_EQ(j["is_fakeip"], true);
    EXPECT_EQ(j["is_udp"], true);
    EXPECT_EQ(j["upload"], 7);
    EXPECT_EQ(j["download"], 9);
    EXPECT_EQ(j["start_time"], v6->start_time);

    // A connection that no rule matched has nullopt as its index and must show null, not a number
    // or a left-out key. The JSON function is called directly, so no listing has to be searched
    // for this record.
    auto by_default = track("out", "example.com:80");
    EXPECT_TRUE(connection_info_json(*by_default)["matched_rule_index"].is_null());
    EXPECT_EQ(connection_info_json(*by_default)["dst"], "example.com:80");
}

constexpr const char* kSayWhich =
    R"({"error":"say which connections to close: all=true, id={connection id} or outbound={tag}"})";

// The order is all=true, then id, then outbound, and the first that applies decides alone. With
// "?id=a1&outbound=b" only a1 is closed and b1 stays open. all=false counts as if it were not
// given, so with outbound=a it closes a1 and a2, and by itself it is refused. An unknown id is a
// 404, while an outbound without connections is a 204 that closes nothing.
TEST_F(Routes, DeleteTakesTheFirstRuleThatApplies) {
    struct Case {
        std::string query;
        http::status status;
        std::vector<std::string> closed;  // of the connections a1, a2, b1
        bool query_refused = false;       // answered with a text before the handler ran
        std::string body = {};            // else the answer's body
    } cases[] = {
        {"", http::status::bad_request, {}, false, kSayWhich},
        {"?all=false", http::status::bad_request, {}, false, kSayWhich},
        {"?other=1", http::status::bad_request, {}, false, kSayWhich},
        {"?all=yes", http::status::bad_request, {}, true},
        {"?id=a1&id=a2", http::status::bad_request, {}, true},
        {"?all=true&id=a1", http::status::no_content, {"a1", "a2", "b1"}},
        {"?id=a1&outbound=b", http::status::no_content, {"a1"}},
        {"?all=false&outbound=a", http::status::no_content, {"a1", "a2"}},
        {"?id=unknown", http::status::not_found, {}, false, R"({"error":"no connection has the id unknown"})"},
        {"?outbound=nobody", http::status::no_content, {}},
    };
    for (const auto& c : cases) {
        // Every row starts with a new Observer holding exactly three connections. Without this,
        // connections tracked for earlier rows would still be there for the routes to find.
        observer = std::make_shared<proxy::Observer>();
        state.observer = observer;
        handles.clear();
        std::map<std::string, std::string> names;  // connection id -> name
        names[track("a")->id] = "a1";
        names[track("a")->id] = "a2";
        names[track("b")->id] = "b1";
        std::string query = c.query;
        // Ids are made at run time, so the rows use names and the real id is put in here. In
        // "?id=a1" the match starts at "id=", and at + 3 steps over those three characters so that
        // just "a1" is replaced. A word that is no name, such as "unknown", stays as written.
        for (const auto& [id, name] : names)
            if (auto at = query.find("id=" + name); at != std::string::npos) query.replace(at + 3, name.size(), id);

        auto r = call(http::verb::delete_, "/connections" + query);
        EXPECT_EQ(r.result(), c.status) << c.query;
        // The comparison with the flag works both ways: a row refused during extraction must have
        // this prefix, and any other row must not. The rest of the extraction text is left
        // unchecked.
        EXPECT_EQ(r.body().starts_with("Failed to deserialize query string: "), c.query_refused) << c.query;
        if (!c.query_refused) {
            EXPECT_EQ(r.body(), c.body) << c.query;
        }
        std::vector<std::string> closed;
        for (const auto& [id, name] : names)
            if (handles[id].is_cancelled()) closed.push_back(name);
        // names is ordered by connection id, which says nothing about a1, a2 and b1, so the result
        // is sorted before it is compared.
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, c.closed) << c.query;
    }
    // A refused access check closes nothing.
    auto rec = track("a");
    EXPECT_EQ(call(http::verb::delete_, "/connections?all=true", {}, "nope").result(), http::status::unauthorized);
    EXPECT_FALSE(handles[rec->id].is_cancelled());
}

// Four threads finish 400 connections each while the main thread keeps draining. That is 1600
// connections with 1 byte up and 3 down, so the drained sums must come to exactly 1600 and 4800. A
// lower sum means bytes were lost between reading and clearing, a higher one that some were handed
// out twice.
TEST_F(Routes, TrafficDrainsWithoutLosingBytesFinishedMeanwhile) {
    constexpr int kThreads = 4, kEach = 400;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Odd threads use one domain and even threads the other, so two writers at a time
                // add to the same destination while the two destinations also compete.
                auto rec = std::make_shared<proxy::ConnectionRecord>(
                    "in", "out", std::nullopt, addr(t % 2 ? "a.test:1" : "b.test:2"), addr("1.2.3.4:1"), false, false);
                observer->add_connection(rec, proxy::CancelSignal());
                // The bytes arrive between registering and finishing, so a drain may fall before,
                // between or after these steps. Wherever it falls, each byte has to be counted
                // once.
                rec->upload += 1;
                rec->download += 3;
                observer->finish_connection(rec->id);
            }
            --running;
        });
    // Only the main thread touches these sums, inside drain, so they need no atomics.
    uint64_t up = 0, down = 0;
    // A read of /traffic also resets what it reports, so each answer holds just the bytes since
    // the one before, and the total is the sum over all answers.
    auto drain = [&] {
        auto r = call(http::verb::get, "/traffic");
        for (const auto& e : ordered_json::parse(r.body())) {
            up += e["upload"].get<uint64_t>();
            down += e["download"].get<uint64_t>();
        }
    };
    // Bounded: the writers finish on their own; at most this many drains race with them.
    for (int i = 0; i < 10000 && running.load() > 0; ++i) drain();
    for (auto& th : threads) th.join();
    // The loop may stop with bytes still waiting, because the last writer can finish after the
    // last drain or the bound can be reached first. Once the threads are joined, one more drain
    // collects the rest.
    drain();
    EXPECT_EQ(up, uint64_t{kThreads * kEach});
    EXPECT_EQ(down, uint64_t{3 * kThreads * kEach});
    // With nothing finished since the last drain, the list is empty and holds no entries with zero
    // counts.
    EXPECT_EQ(call(http::verb::get, "/traffic").body(), "[]");
}

TEST(ObserveJson, TrafficEntryKeysInOrder) {
    // The values are given by position, in the order in which the keys appear in the expected
    // text. The empty domain has to come out as "" and not as null or a missing key.
    proxy::TrafficStat t{"", "[::1]:80", "o", 1, 2, 3};
    EXPECT_EQ(traffic_entry_json(t).dump(),
              R"({"domain":"","ip":"[::1]:80","outbound_tag":"o","upload":1,"download":2,"last_active":3})");
}

// Each refusal of a selection says why in a small JSON body; a selection that holds answers
// an empty 200.
TEST_F(Routes, SelectorRefusalsSayWhy) {
    // The group starts on sel-a, so finding sel-b at the end shows that the last row really
    // changed the selection.
    auto group = selector_of_two("sel", "sel-a");
    struct Case {
        std::string body;
        http::status status;
        std::string answer;
    } cases[] = {
        {R"({"outbound":"nosuch","selected":"sel-a"})", http::status::not_found,
         R"({"error":"can not find outbound: nosuch"})"},
        {R"({"outbound":"sel-a","selected":"sel-b"})", http::status::not_found,
         R"({"error":"outbound 'sel-a' is a direct outbound, not a selector or urltest group"})"},
        {R"({"outbound":"sel-g","selected":"sel-c"})", http::status::bad_request,
         R"({"error":"'sel-c' is not a member of the group 'sel-g'"})"},
        {R"({"outbound":"sel-g","selected":"sel-b"})", http::status::ok, ""},
    };
    for (const auto& c : cases) {
        auto r = call(http::verb::put, "/selector", c.body);
        EXPECT_EQ(r.result(), c.status) << c.body;
        EXPECT_EQ(r.body(), c.answer) << c.body;
    }
    // The cast is unchecked and rests on selector_of_two having built a SelectorOutbound.
    EXPECT_EQ(static_cast<const proxy::SelectorOutbound&>(*group).selected_name().value_or(""), "sel-b");
}

// Two sources meet in these answers: counters and probes come from the Observer, while members and
// the selected node come from the outbound in the registry. obs-b is given to the registry alone,
// so /observe must leave it out although the group lists it as a member.
TEST_F(Routes, ObserveAndOutboundsShowCountersProbesAndGroups) {
    auto group = selector_of_two("obs", "obs-b");
    observer->register_inbound("in", "socks5");
    observer->register_outbound("obs-a", "direct");
    observer->register_outbound("obs-g", "selector");
    // This points at the Observer's own counters, so the additions below show up in the next
    // answer. The tag has to be registered first, as above.
    auto a = observer->outbound_counters("obs-a")->counters;
    a->current_tcp += 2;
    a->upload += 10;
    // latency_us is a sum over latency_count samples: 3000 over 2 gives the 1500 expected below.
    a->latency_us += 3000;
    a->latency_count += 2;
    // In order: lost packets, sent packets, mtu and rtt. 0.25 has an exact binary form, so it
    // prints as 0.25 with no float rounding in the compared text.
    proxy::PathStats path{1, 2, 1350, 0.25f};
    observer->record_probe("obs-g", 40'000, "192.0.2.7", "ZZ", path, std::nullopt);

    auto r = call(http::verb::get, "/observe");
    ASSERT_EQ(r.result(), http::status::ok);
    auto j = ordered_json::parse(r.body());
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"inbounds", "outbounds", "dns_avg_time_us", "route_avg_time_us",
                                                    "memory_usage"}));
    // The amount differs from run to run, so it only has to be above zero.
    EXPECT_GT(j["memory_usage"].get<uint64_t>(), 0u);
    const std::vector<std::string> kObservationKeys{"protocol", "tcp_conns", "udp_sessions", "upload", "download",
                                                    "latency",  "ip",        "loc",          "outbounds",
                                                    "selected_node"};
    EXPECT_EQ(keys_of(j["inbounds"]["in"]), kObservationKeys);
    EXPECT_EQ(j["inbounds"]["in"]["protocol"], "socks5");
    // Inbounds and outbounds share one set of keys. What does not apply to an inbound is null, but
    // its key is still there.
    EXPECT_TRUE(j["inbounds"]["in"]["outbounds"].is_null());
    const auto& oa = j["outbounds"]["obs-a"];
    EXPECT_EQ(keys_of(oa), kObservationKeys);
    EXPECT_EQ(oa["tcp_conns"], 2);
    EXPECT_EQ(oa["upload"], 10);
    EXPECT_EQ(oa["latency"], 1500);  // the average, without a stored probe
    // Without a probe the ip is an empty string, whereas a missing selection is null; clients see
    // two different kinds of "nothing".
    EXPECT_EQ(oa["ip"], "");
    EXPECT_TRUE(oa["selected_node"].is_null());
    const auto& og = j["outbounds"]["obs-g"];
    EXPECT_EQ(og["latency"], 40'000);  // the stored probe wins over the average
    EXPECT_EQ(og["ip"], "192.0.2.7");
    EXPECT_EQ(og["outbounds"], (std::vector<std::string>{"obs-a", "obs-b"}));
    EXPECT_EQ(og["selected_node"], "obs-b");
    EXPECT_FALSE(j["outbounds"].contains("obs-b"));  // not registered with this Observer

    // The same group is listed under two tags. Counters and probes are looked up by the listed
    // tag, so default_server, unknown to this Observer, shows latency 0 although obs-g has 40000,
    // while its protocol and selected node still come from the group itself.
    std::vector<std::pair<std::string, proxy::OutboundPtr>> entries{
        {"obs-g", group}, {"obs-a", find_outbound("obs-a")}, {"default_server", group}};
    auto list = outbounds_json(*observer, entries);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"tag", "protocol", "latency", "ip", "loc", "outbounds",
                                                          "selected_node", "uplink_path_stats",
                                                          "downlink_path_stats"}));
    EXPECT_EQ(list[0]["uplink_path_stats"].dump(), R"({"lost_packets":1,"sent_packets":2,"mtu":1350,"rtt":0.25})");
    EXPECT_TRUE(list[0]["downlink_path_stats"].is_null());
    EXPECT_EQ(list[1]["latency"], 1500);
    EXPECT_TRUE(list[1]["uplink_path_stats"].is_null());
    EXPECT_EQ(list[2]["tag"], "default_server");
    EXPECT_EQ(list[2]["protocol"], "selector");
    EXPECT_EQ(list[2]["latency"], 0);
    EXPECT_EQ(list[2]["selected_node"], "obs-b");

    // The route walks the whole registry, the alias among them.
    auto all = ordered_json::parse(call(http::verb::get, "/outbounds").body());
    // The registry is shared by the whole process and may hold outbounds of other tests, so the
    // test looks for one tag and does not compare size or position.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& e) { return e["tag"] == "obs-g"; }));
    EXPECT_EQ(call(http::verb::get, "/observe", {}, "").body(), "");
}

// The raw string passes \n and \r on as written, and Python turns them into line ends. The first
// answer has spaces around a value, a repeated ip and a value containing "=". An unlisted path
// gets status 500 with a body that would parse well, so only the status can make that trace fail.
const std::string kTraceServer = std::string(R"(
import http.server
answers = {
    '/cdn-cgi/trace': b'fl=1\nip = 192.0.2.1 \nloc=ZZ\nip=192.0.2.9\r\nx=a=b\n',
    '/noloc/cdn-cgi/trace': b'ip=192.0.2.1\nloc=\n',
}
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = answers.get(self.path)
        self.send_response(200 if body is not None else 500)
        body = body or b'ip=1\nloc=2\n'
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)") + testing::kServeHandlerOnLoopback;

using testing::literal_only;

// Adds what a trace needs: a registered direct outbound, known to the Observer as well, and a web
// server on loopback. The server is a member, so it is up before SetUp runs and goes away after
// TearDown.
class Trace : public Routes {
protected:
    void SetUp() override {
        Routes::SetUp();
        proxy::install_host_lookup(&literal_only);
        direct("trace-d");
        observer->register_outbound("trace-d", "direct");
    }
    // The environment variable and the lookup hook belong to the whole process; left in place,
    // they would change the tests that follow.
    void TearDown() override {
        unsetenv("KORVANE_TEST_TRACE_URL");
        proxy::install_host_lookup(nullptr);
    }
    // Takes effect for the next trace, so a test can change the answer between two calls. The
    // final 1 makes setenv overwrite the earlier value; with 0 the first path would stay in force.
    void point_at(const std::string& path) {
        setenv("KORVANE_TEST_TRACE_URL", fmt::format("http://127.0.0.1:{}{}", web.port(), path).c_str(), 1);
    }
    uint64_t latency_count() { return observer->outbound_counters("trace-d")->counters->latency_count.load(); }

    test::PythonPeer web{kTraceServer, {}};
};

TEST_F(Trace, ASuccessfulTraceAnswersAndStoresItsProbe) {
    ASSERT_NE(web.port(), 0);
    point_at("/cdn-cgi/trace");
    auto r = call(http::verb::get, "/trace?tag=trace-d");
    ASSERT_EQ(r.result(), http::status::ok) << r.body();
    auto j = ordered_json::parse(r.body());
    EXPECT_EQ(keys_of(j),
              (std::vector<std::string>{"ip", "loc", "duration_ms", "uplink_path_stats", "downlink_path_stats"}));
    EXPECT_EQ(j["ip"], "192.0.2.9");  // the later line wins
    EXPECT_EQ(j["loc"], "ZZ");
    EXPECT_TRUE(j["uplink_path_stats"].is_null());
    auto probe = observer->outbound_probe("trace-d");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->ip, "192.0.2.9");
    // The answer gives milliseconds and the stored probe microseconds, so a duration_ms of 12 must
    // be stored as 12000. Exact equality holds only if both come from the same rounded figure.
    EXPECT_EQ(probe->latency, j["duration_ms"].get<uint64_t>() * 1000);
    EXPECT_EQ(latency_count(), 1u);

    // The group loop's probe gives the same measurement back with the member's place.
    auto outcome = test::run_async([&](auto) {
        return probe_outbound_trace("trace-d", std::nullopt, observer, 4);
    });
    EXPECT_EQ(outcome.tag, "trace-d");
    EXPECT_EQ(outcome.index, 4u);
    ASSERT_TRUE(outcome.result) << outcome.result.error().one_line();
    EXPECT_EQ(outcome.result.value().loc, "ZZ");
    EXPECT_EQ(latency_count(), 2u);
}

TEST_F(Trace, AFailedTraceClearsTheProbeButAddsNoSample) {
    ASSERT_NE(web.port(), 0);
    point_at("/cdn-cgi/trace");
    // One success first, so that there is a probe to clear and a sample count of 1 that the
    // failures must leave alone.
    ASSERT_EQ(call(http::verb::get, "/trace?tag=trace-d").result(), http::status::ok);
    // Two ways to fail: a 200 whose loc is empty, and a 500 whose body would parse.
    for (std::string path : {"/noloc/cdn-cgi/trace", "/status-500"}) {
        point_at(path);
        // Made anew on each pass, so the count of 1 below covers this failure alone.
        korvane::test::LogCapture logs;
        auto r = call(http::verb::get, "/trace?tag=trace-d");
        EXPECT_EQ(r.result(), http::status::bad_gateway) << path;
        // The reason is answered and logged.
        auto answer = ordered_json::parse(r.body());
        ASSERT_TRUE(answer.contains("error")) << r.body();
        const std::string reason = answer["error"];
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(logs.count("trace through outbound 'trace-d' failed: " + reason), 1u) << reason;
        auto probe = observer->outbound_probe("trace-d");
        // Clearing keeps the probe entry and empties its fields; it does not go back to having no
        // probe.
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->latency, 0u);
        EXPECT_EQ(probe->ip, "");
        EXPECT_FALSE(probe->uplink_path_stats);
        EXPECT_EQ(latency_count(), 1u) << path;
    }
    // A failed member probe stores nothing at all.
    observer->record_probe("trace-d", 5000, "x", "y", std::nullopt, std::nullopt);
    auto outcome = test::run_async([&](auto) {
        return probe_outbound_trace("trace-d", std::nullopt, observer, 0);
    });
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(observer->outbound_probe("trace-d")->ip, "x");

    EXPECT_EQ(call(http::verb::get, "/trace?tag=nobody").result(), http::status::not_found);
    auto missing = call(http::verb::get, "/trace", {}, "");
    EXPECT_EQ(missing.result(), http::status::bad_request);  // extraction before the access check
    EXPECT_EQ(missing.body(), "Failed to deserialize query string: missing field `tag`");
    // Now the tag is present, so extraction succeeds and the missing password is what gets
    // refused.
    EXPECT_EQ(call(http::verb::get, "/trace?tag=trace-d", {}, "").result(), http::status::unauthorized);
}

}  // namespace
}  // namespace korvane::api
