// The server layer answered over real loopback connections: routing, methods, extraction refusals,
// the access check, the cross-origin headers and what one client may hold of the server.

#include "api/http_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/socket_helpers.hpp"
#include "support/task_end.hpp"

namespace korvane::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Starts a real server on a loopback port and checks its answers as raw HTTP text, so status
// lines, headers and closings are tested as a client sees them. Server runs the routes on a thread
// of its own behind the cross-origin layer, while the test thread talks to it with blocking
// sockets, either through exchange() or through LimitProbeClient. exchange() reads until the
// server closes, so what it sends has to end in a close; the probe client bounds its reads and can
// keep a connection open. Table-driven tests hold the expected refusals, and a few call the query,
// origin and password checks directly without a server.
struct Mode {
    std::string mode;
};
// The index read_enum gives back is used just to look the name up here again, so the order of the
// names carries no meaning. Matching is by exact case: "Proxy" is refused as an unknown variant.
constexpr std::string_view kModes[] = {"rule", "proxy", "direct"};
// The record arrives as an untyped pointer, so this reader may be listed only in a descriptor
// whose record is a Mode. On a value that fits no name it returns before touching the record.
bool read_mode(config::Reader& r, const nlohmann::json& v, void* rec) {
    size_t i = 0;
    if (!config::read_enum(r, v, kModes, i)) return false;
    static_cast<Mode*>(rec)->mode = kModes[i];
    return true;
}
// Required is what turns an empty object into a "missing field `mode`" refusal. The position in
// this table also counts: a body may give the record as an array, and ["proxy"] fills the first
// field.
constexpr config::FieldDesc kModeFields[] = {{"mode", {}, config::Presence::Required, &read_mode}};
// The name given here shows up in the text clients receive, as in "expected struct ModeUpdate with
// 1 element", which the refusal table below compares.
constexpr config::RecordDesc kModeDesc{"ModeUpdate", kModeFields};

// A server with a few routes on a loopback port, run on its own thread.
class Server {
public:
    // The order in the body matters: the routes, password and listener are all in place before the
    // thread starts, since from then on the handlers read these members from another thread.
    explicit Server(std::string password = "", HttpLimits limits = {}) : acceptor_(io_), held_(io_) {
        // With the latest possible expiry the timer does not fire by itself during a test, so a
        // handler waiting on it resumes when release_held() cancels the wait.
        held_.expires_at(asio::steady_timer::time_point::max());
        auto routes = std::make_shared<RouteTable>();
        // The keys are given out of alphabetical order on purpose of the check: the answer has to
        // keep them as written, {"b":1,"a":2}, which is 13 bytes long.
        routes->add(http::verb::get, "/hello", [](const HttpRequest&) -> asio::awaitable<HttpResponse> {
            co_return json_response({{"b", 1}, {"a", 2}});
        });
        // The body is read before the password is checked, so a malformed request gets its 415,
        // 400 or 422 even without credentials, and 401 is left for bodies that fit the record.
        routes->add(http::verb::put, "/mode", [this](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
            Mode m;
            if (auto refusal = extract_json_record(req, kModeDesc, &m)) co_return *refusal;
            if (auto denied = check_api_password(req.msg, password_)) co_return status_response(*denied);
            co_return text_response(http::status::ok, m.mode);
        });
        // Answers once the test lets it: a connection at work for as long as the test wants.
        routes->add(http::verb::get, "/held", [this](const HttpRequest&) -> asio::awaitable<HttpResponse> {
            // A cancelled wait ends with an error, which would be thrown out of the coroutine if
            // it were not redirected into ec. The value is ignored because cancellation is the
            // normal way on to the 200.
            boost::system::error_code ec;
            // Counted before the wait suspends, so a test that sees the count knows that the
            // request has got as far as its handler.
            ++held_waiting_;
            co_await held_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return status_response(http::status::ok);
        });
        // Both steps can end the request early with a response of their own: extract_query when
        // the string itself is refused, such as for a repeated key, and require when "id" is
        // absent.
        routes->add(http::verb::delete_, "/query", [](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
            auto q = extract_query(req);
            if (auto* refusal = std::get_if<HttpResponse>(&q)) co_return *refusal;
            const auto& params = std::get<QueryParams>(q);
            std::string id;
            if (auto missing = params.require("id", id)) co_return *missing;
            co_return text_response(http::status::ok, id);
        });
        // The routes above captured this rather than the password, so they see the value assigned
        // here once requests come in. The parameter is moved from and must not be used below this
        // line.
        password_ = std::move(password);
        // Holds the route table by shared pointer, so the table lives on in the copies of this
        // service after the constructor has returned.
        Service inner = [routes](const HttpRequest& r) { return routes->dispatch(r); };
        // Port 0 lets the system pick a free port, so servers of several tests can exist side by
        // side. The number actually given is read back from the acceptor below.
        auto listener = net::bind_tcp_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        acceptor_ = std::move(listener).value();
        port_ = acceptor_.local_endpoint().port();
        // This queues the accept loop on io_ but runs nothing yet. It has to come before the
        // thread starts, because run() returns at once when the context has no work.
        asio::co_spawn(
            io_, serve_http(
                acceptor_, [this, inner](const HttpRequest& r) { return cors_layer(r, inner, password_); }, "test",
                limits),
            test::FailOnThrow{"HTTP server"});
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread must be joined before the members go: the handlers use them, and destroying a
    // std::thread that is still joinable ends the program. Stopping first makes run() return even
    // while connections are open.
    ~Server() {
        io_.stop();
        thread_.join();
    }

    // Sends `raw` on a fresh connection and reads until the server closes it.
    std::string exchange(const std::string& raw) const {
        // A context just for this call. The operations are synchronous, so it is not run, and the
        // server's own context is left to the server's thread.
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port_});
        // Errors are collected instead of thrown because one is expected: the read ends with
        // end-of-file when the server closes. A write cut short is tolerated too, as the server
        // may refuse a large body before it has taken all of it.
        boost::system::error_code ec;
        asio::write(s, asio::buffer(raw), ec);
        std::string out;
        asio::read(s, asio::dynamic_buffer(out), ec);
        return out;
    }

    unsigned short port() const { return port_; }
    // Read from the test thread while the server's thread counts up, which is why the counter is
    // atomic.
    int held_waiting() const { return held_waiting_.load(); }
    // Lets every request of "/held" be answered.
    void release_held() {
        // Posted so that the cancel happens on the server's thread, as a timer may not be used
        // from two threads at once. It wakes the waits pending at that moment; a later request to
        // the route waits anew.
        asio::post(io_, [this] { held_.cancel(); });
    }

    // The extra text is pasted between the fixed headers and Content-Length, so it has to be whole
    // header lines, each with its own CRLF. Without the "Connection: close" sent here, exchange()
    // would sit reading until the server's idle limit.
    std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                        std::string_view body = "") const {
        return exchange(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}",
                                    method, target, extra, body.size(), body));
    }

private:
    // Declared before the acceptor and the timer because both are built from it; members are
    // destroyed in reverse, so it also outlives them.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::steady_timer held_;
    std::atomic<int> held_waiting_{0};
    unsigned short port_ = 0;
    std::string password_;
    std::thread thread_;
};

// Text without a line break comes back whole, so a connection closed without an answer gives an
// empty status line, which the tests can compare like any other.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// Expects a complete head in the response; the 4 skips the blank line's two CRLF pairs.
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }
// Matches a whole line, exact in case, by looking for it between two line breaks. The 2 keeps the
// break after the last header, so that one can be found as well. "Allow: GET" is therefore not
// found in "Allow: GET,HEAD".
bool has_header(const std::string& response, std::string_view line) {
    std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    return head.find(fmt::format("\r\n{}\r\n", line)) != std::string::npos;
}

TEST(HttpServer, ExactPathsMethodsAndHead) {
    Server s;
    auto ok = s.request("GET", "/hello");
    EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(ok), R"({"b":1,"a":2})");
    EXPECT_TRUE(has_header(ok, "Content-Type: application/json"));

    auto head = s.request("HEAD", "/hello");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    // HEAD announces the length that GET would have sent, the 13 bytes of {"b":1,"a":2}, while the
    // body itself stays empty.
    EXPECT_TRUE(has_header(head, "Content-Length: 13"));
    EXPECT_EQ(body_of(head), "");

    // One path with a trailing slash, one that is a mere prefix, one in another case and one
    // unrelated: none may match the route, and a 404 carries no body.
    for (const char* path : {"/hello/", "/hell", "/HELLO", "/nope"}) {
        auto r = s.request("GET", path);
        EXPECT_EQ(status_line(r), "HTTP/1.1 404 Not Found") << path;
        EXPECT_EQ(body_of(r), "");
    }
    auto wrong = s.request("POST", "/hello");
    EXPECT_EQ(status_line(wrong), "HTTP/1.1 405 Method Not Allowed");
    // HEAD is listed although the route was added for GET alone, because a GET route answers HEAD
    // too. The PUT route below lists nothing beside its own method.
    EXPECT_TRUE(has_header(wrong, "Allow: GET,HEAD"));
    EXPECT_TRUE(has_header(s.request("GET", "/mode"), "Allow: PUT"));
    // The query string is no part of the path.
    EXPECT_EQ(status_line(s.request("GET", "/hello?x=1")), "HTTP/1.1 200 OK");
}

TEST(HttpServer, CrossOriginHeadersOnEveryAnswer) {
    Server s("pw");
    // The path matches no route, so a 204 here shows that OPTIONS is answered before routing.
    auto pre = s.request("OPTIONS", "/not-a-route");
    EXPECT_EQ(status_line(pre), "HTTP/1.1 204 No Content");
    std::string head = pre.substr(0, pre.find("\r\n\r\n"));
    auto origin = head.find("access-control-allow-origin: *");
    auto methods = head.find("access-control-allow-methods: GET, PUT, DELETE, POST, OPTIONS");
    auto headers = head.find("access-control-allow-headers: Content-Type, Authorization");
    auto age = head.find("access-control-max-age: 86400");
    // This one check covers all four headers: npos is the largest position there is, so if the
    // last was found and the positions rise strictly, the three before it were found as well.
    ASSERT_NE(age, std::string::npos);
    EXPECT_TRUE(origin < methods && methods < headers && headers < age);

    const std::string answers[] = {
        s.request("GET", "/hello"),
        s.request("GET", "/nope"),
        s.request("POST", "/hello"),
        s.request("PUT", "/mode", "Content-Type: application/json\r\n", R"({"mode":"rule"})"),  // 401
    };
    EXPECT_EQ(status_line(answers[3]), "HTTP/1.1 401 Unauthorized");
    for (const auto& r : answers) {
        EXPECT_TRUE(has_header(r, "access-control-allow-origin: *")) << r;
        EXPECT_TRUE(has_header(r, "access-control-allow-headers: Content-Type, Authorization")) << r;
        // The max-age header belongs to the preflight answer; ordinary answers carry the grant
        // without it.
        EXPECT_EQ(r.find("access-control-max-age"), std::string::npos) << r;
    }
}

TEST(HttpServer, JsonBodyRefusalsComeBeforeTheAccessCheck) {
    Server s("pw");
    const std::string json = "Content-Type: application/json\r\n";
    // The status is compared whole but the body just by its prefix, which leaves the parser's own
    // wording after it free to change. An empty prefix checks nothing of the body. The rows that
    // end in 401 also show that a record may come as an array, that an unknown field is passed
    // over and that a +json media type with a charset counts as JSON.
    struct Case {
        std::string extra;
        std::string body;
        std::string status;
        std::string prefix;
    } cases[] = {
        {"", R"({"mode":"rule"})", "415 Unsupported Media Type",
         "Expected request with `Content-Type: application/json`"},
        {"Content-Type: text/plain\r\n", R"({"mode":"rule"})", "415 Unsupported Media Type", "Expected request"},
        {"Content-Type: application/jsonx\r\n", "{}", "415 Unsupported Media Type", "Expected request"},
        {json, "", "400 Bad Request", "Failed to parse the request body as JSON: "},
        {json, R"({"mode":"rule"} x)", "400 Bad Request", "Failed to parse the request body as JSON: "},
        {json, "{}", "422 Unprocessable Entity",
         "Failed to deserialize the JSON body into the target type: missing field `mode`"},
        {json, R"({"mode":"rule","mode":"proxy"})", "422 Unprocessable Entity",
         "Failed to deserialize the JSON body into the target type: duplicate field `mode`"},
        {json, R"({"mode":"Proxy"})", "422 Unprocessable Entity",
         "Failed to deserialize the JSON body into the target type: mode: unknown variant `Proxy`"},
        {json, R"({"mode":1})", "422 Unprocessable Entity", "Failed to deserialize the JSON body into the target type: mode: "},
        {json, "[]", "422 Unprocessable Entity",
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct ModeUpdate "
         "with 1 element "},
        // Well-formed and fitting: only now does the password count.
        {json, R"(["proxy"])", "401 Unauthorized", ""},
        {"Content-Type: application/vnd.x+json; charset=utf-8\r\n", R"({"mode":"direct","other":[1]})",
         "401 Unauthorized", ""},
    };
    for (const auto& c : cases) {
        auto r = s.request("PUT", "/mode", c.extra, c.body);
        EXPECT_EQ(status_line(r), "HTTP/1.1 " + c.status) << c.body;
        EXPECT_EQ(body_of(r).substr(0, c.prefix.size()), c.prefix) << body_of(r);
        if (!c.prefix.empty()) {
            EXPECT_TRUE(has_header(r, "Content-Type: text/plain; charset=utf-8"));
        }
    }
    // The same body that ended in 401 in the table, now with the password, so the header is the
    // sole difference between refusal and success.
    auto accepted = s.request("PUT", "/mode", json + "Authorization: Bearer pw\r\n", R"(["proxy"])");
    EXPECT_EQ(status_line(accepted), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(accepted), "proxy");
}

TEST(HttpServer, BodyLimitIsTwoMebibytes) {
    Server s;
    const std::string json = "Content-Type: application/json\r\n";
    // The 24 is the text around the padding: 22 bytes up to and including the quote that opens the
    // pad value, and 2 for the closing quote and brace. The body then hits the limit exactly,
    // which the assertion confirms should the text be edited.
    std::string fits = R"({"mode":"rule","pad":")" + std::string(kBodyLimit - 24, 'x') + R"("})";
    ASSERT_EQ(fits.size(), kBodyLimit);
    EXPECT_EQ(status_line(s.request("PUT", "/mode", json, fits)), "HTTP/1.1 200 OK");
    // One trailing space keeps the JSON valid, so the single byte over the limit is the reason for
    // the refusal.
    auto over = s.request("PUT", "/mode", json, fits + " ");
    EXPECT_EQ(status_line(over), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(body_of(over), "Failed to buffer the request body: length limit exceeded");
}

// Nested brackets cost the client two bytes a level; the value built from them must not cost the
// server a stack frame a level.
TEST(HttpServer, DeeplyNestedJsonBodyIsRefusedAsMalformed) {
    Server s("pw");
    const std::string json = "Content-Type: application/json\r\n";
    // Repeats the opening text, puts the inner text in the middle and repeats the closing text: a
    // depth of 2 with brackets gives [[]]. An empty closing text leaves the nesting open.
    auto nested = [](size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
        std::string out;
        for (size_t i = 0; i < depth; ++i) out += open;
        out += inner;
        for (size_t i = 0; i < depth; ++i) out += close;
        return out;
    };
    // The deepest bodies stay well below the body limit, 200000 bytes for the brackets and 600001
    // for the objects, so the answer comes from the parser and not from the length check. In the
    // last two rows the surrounding object is a level itself: 126 brackets inside make 127 and
    // pass on to the password check, 127 make 128 and are malformed.
    struct Case {
        std::string body;
        std::string status;
    } cases[] = {
        {nested(100000, "[", "", "]"), "400 Bad Request"},
        {nested(100000, "{\"a\":", "1", "}"), "400 Bad Request"},
        {nested(100000, "[", "", ""), "400 Bad Request"},
        // 127 levels are still JSON the record reader looks at; one more is not.
        {nested(127, "[", "", "]"), "422 Unprocessable Entity"},
        {nested(128, "[", "", "]"), "400 Bad Request"},
        {R"({"mode":"rule","x":)" + nested(126, "[", "", "]") + "}", "401 Unauthorized"},
        {R"({"mode":"rule","x":)" + nested(127, "[", "", "]") + "}", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        auto r = s.request("PUT", "/mode", json, c.body);
        // The body is cut to 40 characters in the message, as a failure would otherwise print
        // hundreds of kilobytes.
        EXPECT_EQ(status_line(r), "HTTP/1.1 " + c.status) << c.body.substr(0, 40);
        // The 42 below is the length of the expected sentence with its trailing space; what the
        // parser adds after it is not compared.
        if (c.status.starts_with("400")) {
            EXPECT_EQ(body_of(r).substr(0, 42), "Failed to parse the request body as JSON: ") << body_of(r);
        }
    }
    // Shows that the server is still up and answering after the deep bodies.
    EXPECT_EQ(status_line(s.request("GET", "/hello")), "HTTP/1.1 200 OK");
}

TEST(HttpServer, QueryStrings) {
    Server s;
    // Both %20 and + decode to a space, the unknown key x is passed over and the empty pairs left
    // by && are skipped.
    EXPECT_EQ(body_of(s.request("DELETE", "/query?id=a%20b+c&x=1&&")), "a b c");
    auto dup = s.request("DELETE", "/query?id=1&id=2");
    EXPECT_EQ(status_line(dup), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(dup), "Failed to deserialize query string: duplicate field `id`");
    EXPECT_EQ(body_of(s.request("DELETE", "/query")), "Failed to deserialize query string: missing field `id`");
}

TEST(QueryParams, UnsignedValuesAreRefusedWithTheIntegerReadersReason) {
    // An absent key is no error and leaves the output alone, whereas a key with an empty value is
    // refused. The two numbers of twenty digits are the largest 64-bit value, which is read, and
    // the one after it, which is too large.
    struct Case {
        std::optional<std::string> text;  // none: the key is absent
        uint64_t value;                   // what `out` holds after the read (7 before it)
        std::string refusal;              // empty: none
    } cases[] = {
        {std::nullopt, 7, ""},
        {"0", 0, ""},
        {"+012", 12, ""},
        {"18446744073709551615", 18446744073709551615u, ""},
        {"", 7, "n: cannot parse integer from empty string"},
        {"+", 7, "n: cannot parse integer from empty string"},
        {"-1", 7, "n: invalid digit found in string"},
        {"1 ", 7, "n: invalid digit found in string"},
        {"18446744073709551616", 7, "n: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        QueryParams params;
        if (c.text) params.values["n"] = *c.text;
        // No successful row reads a 7, so finding it afterwards proves that the output was not
        // written.
        uint64_t out = 7;
        auto refused = params.read_unsigned("n", out);
        EXPECT_EQ(out, c.value) << c.text.value_or("(absent)");
        if (c.refusal.empty()) {
            EXPECT_FALSE(refused) << c.text.value_or("(absent)");
        } else {
            // Asserted rather than expected, since the lines below dereference the refusal. The
            // text can be dereferenced too: the row without one expects no refusal and takes the
            // other branch.
            ASSERT_TRUE(refused) << *c.text;
            EXPECT_EQ(refused->result(), http::status::bad_request);
            EXPECT_EQ(refused->body(), "Failed to deserialize query string: " + c.refusal) << *c.text;
        }
    }
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    Server s;
    // Both requests go out in one write. The first leaves the connection open, as HTTP/1.1 does by
    // default, and the second asks for the close that lets exchange() return.
    std::string two = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto out = s.exchange(two);
    EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos);
}

using namespace std::chrono_literals;

// A client of the test server whose reads give up after a guard time, so a server that never
// closes fails the test instead of hanging it.
class LimitProbeClient {
public:
    // Connecting succeeds once the system has completed the handshake, which can be before the
    // server's thread has accepted the connection.
    explicit LimitProbeClient(unsigned short port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    // Throws when the write fails, so it is meant for a connection that should still be open.
    void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
    // For a peer that may have closed already.
    void send_unchecked(std::string_view raw) {
        boost::system::error_code ignored;
        asio::write(socket_, asio::buffer(raw), ignored);
    }

    // What arrives until the server closes the connection; none while it is still open after
    // `guard`.
    std::optional<std::string> read_until_closed(std::chrono::milliseconds guard = 5s) {
        // The guard covers each read and not the whole call, so it starts again whenever data
        // arrives. read_some returns false both at the end and on a timeout; closed_ tells them
        // apart, and after a timeout the text gathered so far is dropped.
        std::string out;
        while (read_some(out, guard)) {
        }
        if (!closed_) return std::nullopt;
        return out;
    }

    // One answer with a Content-Length body, or none within `guard`.
    std::optional<std::string> read_answer(std::chrono::milliseconds guard = 5s) {
        // The buffer belongs to this call, so bytes that arrive behind the answer are not kept for
        // the next one. Callers wait for one answer before sending the next request.
        std::string out;
        for (;;) {
            auto head_end = out.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // The 16 is the length of "Content-Length: " and stoul stops at the line break
                // after the digits. Without the header the answer counts as complete at the end of
                // its head.
                auto at = out.find("Content-Length: ");
                size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
                if (out.size() >= head_end + 4 + length) return out;
            }
            if (!read_some(out, guard)) return std::nullopt;
        }
    }

private:
    // Appends one read; false at the end of the stream or when nothing came within `guard`.
    bool read_some(std::string& out, std::chrono::milliseconds guard) {
        // The wait is done by poll so that it can be bounded; recv then finds something to report
        // and does not block. A result other than 1 is a timeout or an error and leaves closed_ as
        // it is.
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(guard.count())) != 1) return false;
        char chunk[4096];
        ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
        // Zero is an orderly end and a negative value an error such as a reset; both count as the
        // server having closed.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
        return true;
    }

    asio::io_context io_;
    tcp::socket socket_;
    bool closed_ = false;
};

// The order of the arguments is request, idle, connections, head, and three of them have the same
// type, so a swap would compile. Limits not named here keep their defaults.
HttpLimits limits_of(std::chrono::milliseconds request, std::chrono::milliseconds idle, size_t connections = 256,
                     std::chrono::milliseconds head = kRequestHeadTime) {
    HttpLimits l;
    l.head_timeout = head;
    l.request_timeout = request;
    l.idle_timeout = idle;
    l.max_connections = connections;
    return l;
}

TEST(HttpServerLimits, SilentAndSlowClientsAreClosed) {
    // Lacks the blank line that ends a head, so the request has begun but its head stays
    // incomplete.
    const std::string partial_head = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Announces 15 bytes, the length of {"mode":"rule"}, and sends four, so the head is complete
    // while the body stays open.
    const std::string partial_body =
        "PUT /mode HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"mo";
    // In each row that expects a close one limit is 100 ms and the others are far longer, so it is
    // clear which of them closed the connection.
    struct Case {
        const char* what;
        HttpLimits limits;
        std::string sent;
        bool closed;
    } cases[] = {
        {"nothing sent, idle limit", limits_of(60s, 100ms), "", true},
        {"a head that never ends", limits_of(100ms, 60s), partial_head, true},
        {"a body that never ends", limits_of(100ms, 60s), partial_body, true},
        // The head has a deadline of its own, shorter than the request's.
        {"a head that never ends, within the request's time", limits_of(60s, 60s, 256, 100ms), partial_head, true},
        {"a body within the request's time, after the head's", limits_of(1000ms, 60s, 256, 100ms), partial_body,
         false},
        // Once a request has begun, only the request deadline counts.
        {"a begun request outlives the idle limit", limits_of(60s, 100ms), partial_head, false},
    };
    for (const auto& c : cases) {
        // The limits are fixed when a server is built, so each row gets its own.
        Server s("", c.limits);
        LimitProbeClient client(s.port());
        if (!c.sent.empty()) client.send(c.sent);
        // A close is given 5 s to come, far more than the 100 ms limit under test. For the rows
        // that must stay open, 500 ms is well past the 100 ms limit that must not apply and below
        // the 1000 ms request limit.
        auto out = client.read_until_closed(c.closed ? 5000ms : 500ms);
        EXPECT_EQ(out.has_value(), c.closed) << c.what;
        if (out) {
            // A client that runs out of time is closed without any answer, not even a status line.
            EXPECT_EQ(*out, "") << c.what;
        }
    }
}

TEST(HttpServerLimits, KeptAliveConnectionClosesWhenIdle) {
    Server s("", limits_of(60s, 200ms));
    LimitProbeClient client(s.port());
    // Neither request asks for a close, so the second answer shows that the connection was kept.
    // After it the 200 ms idle limit is the one that can end the connection within the guard.
    for (int i = 0; i < 2; ++i) {
        client.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ(status_line(*answer), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(client.read_until_closed(), std::optional<std::string>(""));
}

TEST(HttpServerLimits, ALineAtATimeDoesNotRenewTheHeadDeadline) {
    Server s("", limits_of(60s, 60s, 256, 300ms));
    LimitProbeClient client(s.port());
    client.send("GET /hello HTTP/1.1\r\n");
    // A line every 100 ms, each well within the limit of the one before, for up to 5 s: a limit
    // renewed by each line would never close it.
    std::optional<std::string> out;
    // Each turn waits 100 ms for the close and then sends one more line. With a head limit of 300
    // ms the close is due after a few turns, long before the 50 are used up.
    for (int line = 0; line < 50 && !out; ++line) {
        out = client.read_until_closed(100ms);
        // The server may close between the read and this write, so a failed write must not end the
        // test; the next read reports the close.
        if (!out) client.send_unchecked(fmt::format("X-Line-{}: {}\r\n", line, line));
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "");
}

// Asks for the close, so read_until_closed() returns exactly the one answer.
const std::string kHelloClose = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(HttpServerLimits, AtTheCapTheOldestConnectionWithoutARequestMakesRoom) {
    Server s("", limits_of(60s, 60s, 2));
    LimitProbeClient first(s.port());
    // Still sending its head: no request yet.
    first.send("GET /hello HTTP/1.1\r\n");
    LimitProbeClient second(s.port());
    // Accepted in order, so the third finds both places taken and the first goes for it.
    LimitProbeClient third(s.port());
    // Waiting for this close first settles who made room before the others send anything.
    EXPECT_EQ(first.read_until_closed(), std::optional<std::string>(""));
    third.send(kHelloClose);
    auto answer = third.read_until_closed();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(status_line(*answer), "HTTP/1.1 200 OK");
    // The second was older than the third but younger than the first: it is served.
    second.send(kHelloClose);
    answer = second.read_until_closed();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(status_line(*answer), "HTTP/1.1 200 OK");
    // Their places come back once their tasks have ended: two more are served, neither closed
    // for the other.
    bool served = false;
    // A client can see its connection close before the server has freed the place. A try that
    // comes too early has one of its connections closed unanswered, which gives an empty status
    // line and leads to another try, up to 200 of them with 10 ms between.
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        LimitProbeClient fourth(s.port()), fifth(s.port());
        fourth.send(kHelloClose);
        fifth.send(kHelloClose);
        auto a = fourth.read_until_closed(), b = fifth.read_until_closed();
        ASSERT_TRUE(a.has_value() && b.has_value());
        served = status_line(*a) == "HTTP/1.1 200 OK" && status_line(*b) == "HTTP/1.1 200 OK";
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
}

TEST(HttpServerLimits, ConnectionsAtWorkAreNeverClosedForRoom) {
    Server s("", limits_of(60s, 60s, 2));
    LimitProbeClient first(s.port()), second(s.port());
    first.send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    second.send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Both requests reach their handler before the third connection comes.
    for (int i = 0; i < 500 && s.held_waiting() < 2; ++i) std::this_thread::sleep_for(10ms);
    // The wait above gives up after about 5 s; without this check a slow start would leave a
    // connection that is not yet at work and could be closed for room.
    ASSERT_EQ(s.held_waiting(), 2);
    LimitProbeClient third(s.port());
    // Both places are taken by requests in progress, so the newcomer is the one closed, without an
    // answer.
    EXPECT_EQ(third.read_until_closed(), std::optional<std::string>(""));
    s.release_held();
    // Reading both answers before the next client connects leaves the two connections open and
    // idle, since neither request asked for a close.
    for (auto* c : {&first, &second}) {
        auto answer = c->read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(status_line(*answer), "HTTP/1.1 200 OK");
    }
    // Back between requests, the first of them is the one to make room now.
    LimitProbeClient fourth(s.port());
    EXPECT_EQ(first.read_until_closed(), std::optional<std::string>(""));
    fourth.send(kHelloClose);
    auto answer = fourth.read_until_closed();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(status_line(*answer), "HTTP/1.1 200 OK");
}

TEST(HttpServerLogins, FailedPasswordsOfAPeerAreSlowedAndCounted) {
    // Declared before the server so that it is destroyed after it; the limits hold just a pointer
    // to it.
    net::LoginThrottle throttle;
    HttpLimits limits;
    limits.login_throttle = &throttle;
    Server s("pw", limits);
    const std::string json = "Content-Type: application/json\r\n";
    // The client runs in this very process, so its connections come from the loopback address and
    // this process's user id, the pair under which the failures are looked up.
    const net::LoginPeer me{asio::ip::make_address("127.0.0.1"), static_cast<uint32_t>(::getuid())};
    // Without the header there is no guess: nothing is counted.
    EXPECT_EQ(status_line(s.request("PUT", "/mode", json, R"(["proxy"])")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(throttle.recent_failures(me), 0u);
    // Each call opens a new connection, so a count that rises across calls belongs to the peer and
    // not to a connection.
    auto ask = [&](const std::string& auth) {
        return status_line(s.request("PUT", "/mode", json + auth, R"(["proxy"])"));
    };
    // Taken before the first guess. The second and third guess and the right password each wait
    // for the failure before them, which makes the sum of three delays the least time that can
    // have passed. The steady clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("Authorization: Bearer guess\r\n"), "HTTP/1.1 401 Unauthorized") << i;
    EXPECT_EQ(throttle.recent_failures(me), 3u);
    // The right password waits its turn as well (never longer than the cap) and counts no failure.
    EXPECT_EQ(ask("Authorization: Bearer pw\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(throttle.recent_failures(me), 3u);
    // Each check after a failure waited for the delay that failure set.
    EXPECT_GE(std::chrono::steady_clock::now() - start, net::login_delay(1) + net::login_delay(2) + net::login_delay(3));
}

TEST(ForeignSite, DecidedByTheHeadersOnlyBrowsersSet) {
    // An absent header and an empty one are different cases: an empty Host passes, an empty Origin
    // is foreign. Host is judged on its own, so a matching Origin and "same-origin" do not save a
    // foreign name. A loopback Origin in turn outweighs "cross-site". The bare number 2130706433
    // is the loopback address written as one integer (127 * 2^24 + 1), and it is refused because
    // it is not written as an address.
    struct Case {
        std::optional<std::string_view> host, origin, fetch_site;
        bool foreign;
    } cases[] = {
        // No browser: neither Origin nor Sec-Fetch-Site, whatever IP literal it addressed.
        {std::nullopt, std::nullopt, std::nullopt, false},
        {"127.0.0.1:9090", std::nullopt, std::nullopt, false},
        {"192.168.1.5:9090", std::nullopt, std::nullopt, false},
        {"[::1]:9090", std::nullopt, std::nullopt, false},
        {"localhost:9090", std::nullopt, std::nullopt, false},
        {"LocalHost", std::nullopt, std::nullopt, false},
        {"", std::nullopt, std::nullopt, false},
        // A name other than localhost is what a rebound name of a foreign page reaches.
        {"evil.example:9090", std::nullopt, std::nullopt, true},
        {"evil.example:9090", "http://evil.example:9090", "same-origin", true},
        {"localhost.evil.example", std::nullopt, std::nullopt, true},
        {"localhost.:9090", std::nullopt, std::nullopt, true},
        {"127.0.0.1.nip.io", std::nullopt, std::nullopt, true},
        {"2130706433", std::nullopt, std::nullopt, true},
        {"::1", std::nullopt, std::nullopt, true},
        {"127.0.0.1:", std::nullopt, std::nullopt, true},
        {"127.0.0.1:99999", std::nullopt, std::nullopt, true},
        // Loopback origins, any port, either scheme.
        {"127.0.0.1:9090", "http://127.0.0.1:9090", "same-origin", false},
        {"127.0.0.1:9090", "http://127.0.0.1:3000", "same-site", false},
        {"127.0.0.1:9090", "http://localhost:3000", "cross-site", false},
        {"127.0.0.1:9090", "https://127.3.4.5", std::nullopt, false},
        {"127.0.0.1:9090", "http://[::1]:8080", std::nullopt, false},
        {"127.0.0.1:9090", "http://[::ffff:127.0.0.1]:8080", std::nullopt, false},
        {"192.168.1.5:9090", "http://LOCALHOST:5173", std::nullopt, false},
        // The server's own origin, as it was addressed.
        {"192.168.1.5:9090", "http://192.168.1.5:9090", "same-origin", false},
        {"192.168.1.5", "http://192.168.1.5", std::nullopt, false},
        {"[fe80::1]:9090", "http://[FE80::1]:9090", std::nullopt, false},
        {"192.168.1.5:9090", "http://192.168.1.5:9091", std::nullopt, true},
        {"192.168.1.5", "https://192.168.1.5", std::nullopt, true},
        {"192.168.1.5:9090", "https://192.168.1.5:9090", "same-site", true},
        {std::nullopt, "http://192.168.1.5:9090", std::nullopt, true},
        // Foreign origins.
        {"127.0.0.1:9090", "https://evil.example", "cross-site", true},
        {"127.0.0.1:9090", "https://evil.example", std::nullopt, true},
        {"127.0.0.1:9090", "http://127.0.0.1.evil.example", std::nullopt, true},
        {"127.0.0.1:9090", "http://localhost.evil.example:9090", std::nullopt, true},
        {"127.0.0.1:9090", "http://10.0.0.1:9090", std::nullopt, true},
        {"127.0.0.1:9090", "null", std::nullopt, true},
        {"127.0.0.1:9090", "", std::nullopt, true},
        {"127.0.0.1:9090", "file://", std::nullopt, true},
        {"127.0.0.1:9090", "chrome-extension://abcdef", std::nullopt, true},
        {"127.0.0.1:9090", "http://user@127.0.0.1", std::nullopt, true},
        {"127.0.0.1:9090", "http://127.0.0.1/path", std::nullopt, true},
        // Sec-Fetch-Site alone, as on an image's GET.
        {"127.0.0.1:9090", std::nullopt, "cross-site", true},
        {"127.0.0.1:9090", std::nullopt, "Same-Site", true},
        {"127.0.0.1:9090", std::nullopt, "same-origin", false},
        {"127.0.0.1:9090", std::nullopt, "none", false},
    };
    for (const auto& c : cases) {
        http::fields f;
        if (c.host) f.set(http::field::host, *c.host);
        if (c.origin) f.set(http::field::origin, *c.origin);
        if (c.fetch_site) f.set("sec-fetch-site", *c.fetch_site);
        EXPECT_EQ(from_foreign_site(f), c.foreign)
            << c.host.value_or("(none)") << " " << c.origin.value_or("(none)") << " " << c.fetch_site.value_or("(none)");
    }
    // A header a browser sends once, given twice, is taken at neither value.
    for (auto name : {http::field::host, http::field::origin, http::field::sec_fetch_site}) {
        // insert adds a second field where set would replace the first, so both copies are there
        // when the check runs.
        http::fields f;
        f.insert(name, name == http::field::origin ? "http://127.0.0.1" : "127.0.0.1");
        f.insert(name, name == http::field::origin ? "http://127.0.0.1" : "127.0.0.1");
        EXPECT_TRUE(from_foreign_site(f)) << http::to_string(name);
    }
}

TEST(HttpServer, WithoutAPasswordForeignSitesAreRefusedWithoutAGrant) {
    const std::string foreign = "Origin: https://evil.example\r\n";
    const std::string image = "Sec-Fetch-Site: cross-site\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    // Built without a password, which is the case where the origin of a request decides whether it
    // is served.
    Server open;
    for (const auto& [method, target, extra, body] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"GET", "/hello", foreign, ""},
             {"GET", "/hello", image, ""},
             {"PUT", "/mode", foreign + json, R"({"mode":"rule"})"},
             {"OPTIONS", "/mode", foreign + "Access-Control-Request-Method: PUT\r\n", ""},
             {"OPTIONS", "/nowhere", image, ""},
             {"GET", "/nowhere", foreign, ""},
         }) {
        auto res = open.request(method, target, extra, body);
        EXPECT_EQ(status_line(res), "HTTP/1.1 403 Forbidden") << method << " " << target << " " << extra;
        EXPECT_EQ(body_of(res), "");
        // Searching for the common prefix rules out every cross-origin header at once. Without a
        // grant a browser does not let the foreign page read the answer.
        EXPECT_EQ(res.find("access-control-"), std::string::npos) << res;
    }
    // A rebound name reaches no route either.
    auto rebound = open.exchange("GET /hello HTTP/1.1\r\nHost: evil.example:80\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(rebound), "HTTP/1.1 403 Forbidden");

    // A loopback page and the server's own are served as any client, with the grant.
    for (const std::string& origin : {std::string("http://localhost:5173"), std::string("http://127.0.0.1:") +
                                                                                std::to_string(open.port())}) {
        // Also written out, as Host has to carry the port here. The doubled braces are the
        // formatter's escape for single ones, so the body is {"mode":"rule"}, the 15 bytes
        // announced.
        auto res = open.exchange(fmt::format("PUT /mode HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\n"
                                             "Sec-Fetch-Site: same-site\r\n{}Connection: close\r\n"
                                             "Content-Length: 15\r\n\r\n{{\"mode\":\"rule\"}}",
                                             open.port(), origin, json));
        EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK") << origin;
        EXPECT_EQ(body_of(res), "rule");
        EXPECT_TRUE(has_header(res, "access-control-allow-origin: *"));
        auto preflight = open.request("OPTIONS", "/mode", fmt::format("Origin: {}\r\n", origin));
        EXPECT_EQ(status_line(preflight), "HTTP/1.1 204 No Content");
        EXPECT_TRUE(has_header(preflight, "access-control-max-age: 86400"));
    }

    // With a password every origin is served as before; the password decides.
    Server guarded("s3cret");
    auto preflight = guarded.request("OPTIONS", "/mode", foreign);
    EXPECT_EQ(status_line(preflight), "HTTP/1.1 204 No Content");
    EXPECT_TRUE(has_header(preflight, "access-control-allow-origin: *"));
    // Denied for want of the password and not for its origin: the status is 401 instead of 403,
    // and the grant is present, so the foreign page may read the refusal.
    auto denied = guarded.request("PUT", "/mode", foreign + image + json, R"({"mode":"rule"})");
    EXPECT_EQ(status_line(denied), "HTTP/1.1 401 Unauthorized");
    EXPECT_TRUE(has_header(denied, "access-control-allow-origin: *"));
    auto served = guarded.request("PUT", "/mode", foreign + image + json + "Authorization: Bearer s3cret\r\n",
                                  R"({"mode":"proxy"})");
    EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(served), "proxy");
    EXPECT_TRUE(has_header(served, "access-control-allow-origin: *"));
}

TEST(ApiPassword, AcceptedForms) {
    // The password is accepted bare or behind "Bearer" and exactly one space. The scheme is
    // compared with its case, so "bearer" is refused, and so are a second space and a tab.
    struct Case {
        std::optional<std::string> header;
        bool accepted;
    } cases[] = {
        {"s3cret", true},          {"Bearer s3cret", true},    {std::nullopt, false},   {"bearer s3cret", false},
        {"Bearer  s3cret", false}, {"Bearer s3cret x", false},  {"s3cre", false},        {"s3cret\x80", false},
        {"", false},               {"Basic s3cret", false},
        // An empty or blank token, the scheme alone, another scheme, and the password with a
        // byte more, bare or behind the scheme: each is no password. (Blanks around a value are
        // no part of it: the header's reader drops them, as HTTP has it.)
        {"Bearer ", false},        {"Bearer", false},           {" ", false},            {"\t", false},
        {"Bearer \t", false},      {"Bearer   ", false},        {"Token s3cret", false}, {"Basic czNjcmV0", false},
        {"s3cretx", false},        {"Bearer s3cretx", false},   {"Bearer s3cre", false}, {"Bearer\ts3cret", false},
    };
    for (const auto& c : cases) {
        http::fields f;
        if (c.header) f.set(http::field::authorization, *c.header);
        // The check returns the status to refuse with, or nothing when the password is accepted,
        // hence the negation.
        EXPECT_EQ(!check_api_password(f, "s3cret").has_value(), c.accepted) << c.header.value_or("(none)");
    }
    // Only the first Authorization header counts; the name's case does not matter.
    http::fields two;
    // The two names differ in case but are the same field, and insert keeps both values in order.
    // The right password comes second and is therefore not looked at.
    two.insert("authorization", "wrong");
    two.insert("Authorization", "s3cret");
    EXPECT_EQ(check_api_password(two, "s3cret"), http::status::unauthorized);
    http::fields none;
    // With an empty password configured there is nothing to check, and a request without the
    // header passes.
    EXPECT_FALSE(check_api_password(none, "").has_value());
}

}  // namespace
}  // namespace korvane::api
