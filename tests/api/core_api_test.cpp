// Control-API handlers called as the server calls them: GET /request through a direct outbound
// to a local web server, and GET /quit's channel.

#include "api/core_api.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "api/api_test_util.hpp"
#include "support/python_peer.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/outbound/http_fetch.hpp"

namespace korvane::api {
namespace {

namespace asio = boost::asio;

// A path /rN redirects to /r(N+1) while N is below 10 and then to /hello, so /r6 passes 7, 8, 9
// and 10 and arrives with its fifth redirect. The text must end inside class H, because
// kServeHandlerOnLoopback goes on with one more method of it before it starts the server.
const std::string kWeb = std::string(R"(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == '/hello':
            body = b'hi \xff there'
            self.send_response(200)
            self.send_header('Set-Cookie', 'a=1')
            self.send_header('Set-Cookie', 'b=2')
            self.send_header('X-Odd', 'caf\u00e9')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path.startswith('/r'):
            n = int(self.path[2:])
            self.send_response(302)
            self.send_header('Location', '/r%d' % (n + 1) if n < 10 else '/hello')
            self.send_header('Content-Length', '0')
            self.end_headers()
        else:
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
)") + testing::kServeHandlerOnLoopback;

using testing::literal_only;

// Each call builds its own service and quit channel, so only process-wide state, such as the
// outbound registry and the installed host lookup, carries over from the test to the handler.
HttpResponse call(const std::string& target) {
    return test::run_async([&](auto ex) -> asio::awaitable<HttpResponse> {
        auto channel = std::make_shared<QuitChannel>(ex, 1);
        Service service = core_api_service({"", nullptr, nullptr, std::make_shared<QuitSender>(channel)});
        HttpRequest req;
        req.msg.method(http::verb::get);
        req.msg.target(target);
        co_return co_await service(req);
    });
}

TEST(RequestProbe, AnswersWhatTheTargetSaid) {
    test::PythonPeer web(kWeb, {});
    ASSERT_NE(web.port(), 0);
    proxy::install_host_lookup(&literal_only);
    config::OutboundConfig cfg;
    cfg.type = "direct";
    auto& registry = proxy::OutboundRegistry::global();
    registry.insert("req-d", proxy::DirectOutbound::create("req-d", cfg, registry).value());
    std::string base = fmt::format("/request?tag=req-d&url=http://127.0.0.1:{}", web.port());

    auto ok = call(base + "/hello");
    ASSERT_EQ(ok.result(), http::status::ok) << ok.body();
    // ordered_json keeps the members in the order of the text; plain json would sort them and hide
    // a change of order.
    auto j = nlohmann::ordered_json::parse(ok.body());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "body", "duration_ms"}));
    EXPECT_EQ(j["status"], 200);
    // The byte 0xFF is never valid in UTF-8, so it arrives as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(j["body"], "hi \xEF\xBF\xBD there");
    // Of two headers with the same name, the last one stays.
    EXPECT_EQ(j["headers"]["set-cookie"], "b=2");
    // Python sends the é as the single byte 0xE9, which is not valid UTF-8 there; such a header is
    // left out.
    EXPECT_FALSE(j["headers"].contains("x-odd"));

    // The default limit is five redirects: /r6 just fits and /r5 needs a sixth. From /r10 a single
    // redirect leads to /hello, so a limit of 0 fails and "+1" is enough.
    struct Case {
        std::string target;
        http::status status;
        int inner_status;  // 0: no JSON
    } cases[] = {
        {base + "/missing", http::status::ok, 404},
        {base + "/r6", http::status::ok, 200},  // five redirects
        {base + "/r5", http::status::bad_gateway, 0},
        {base + "/r10&max_redirects=0", http::status::bad_gateway, 0},
        {base + "/r10&max_redirects=%2B1", http::status::ok, 200},  // "+" itself would be a space
        {"/request?tag=nope&url=http://127.0.0.1:1/", http::status::not_found, 0},
    };
    for (const auto& c : cases) {
        auto r = call(c.target);
        EXPECT_EQ(r.result(), c.status) << c.target;
        if (c.inner_status) {
            // The target's own 404 is reported inside an answer that is itself 200; only a failed
            // probe changes the outer status.
            EXPECT_EQ(nlohmann::json::parse(r.body())["status"], c.inner_status) << c.target;
        } else {
            EXPECT_EQ(r.body(), "") << c.target;
        }
    }
    // The lookup is process-wide, so it is taken out again before other tests run.
    proxy::install_host_lookup(nullptr);
}

// The tag is unknown as well, which alone would give 404; the 400 shows that the limit is parsed
// before the outbound is looked up. The last value is 2^64, one more than an unsigned 64-bit
// integer holds.
TEST(RequestProbe, ARedirectLimitThatDoesNotParseIsRefusedWithItsReason) {
    struct Case {
        std::string value, reason;
    } cases[] = {
        {"", "cannot parse integer from empty string"},
        {"-1", "invalid digit found in string"},
        {"18446744073709551616", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = call("/request?tag=nope&url=http://127.0.0.1:1/&max_redirects=" + c.value);
        EXPECT_EQ(r.result(), http::status::bad_request) << c.value;
        EXPECT_EQ(r.body(), "Failed to deserialize query string: max_redirects: " + c.reason) << c.value;
    }
}

// Nothing receives from the channel, so the first message takes its one place. A handler that
// waited for room would leave the second co_await hanging.
TEST(QuitRequest, ASecondQuitDoesNotWait) {
    auto answers = test::run_async([](auto ex) -> asio::awaitable<std::pair<HttpResponse, HttpResponse>> {
        auto channel = std::make_shared<QuitChannel>(ex, 1);
        Service service = core_api_service({"", nullptr, nullptr, std::make_shared<QuitSender>(channel)});
        HttpRequest req;
        req.msg.method(http::verb::get);
        req.msg.target("/quit");
        auto first = co_await service(req);
        auto second = co_await service(req);  // nobody has taken the first message
        co_return std::pair{first, second};
    });
    EXPECT_EQ(answers.first.result(), http::status::ok);
    EXPECT_EQ(answers.second.result(), http::status::ok);
}

}  // namespace
}  // namespace korvane::api
