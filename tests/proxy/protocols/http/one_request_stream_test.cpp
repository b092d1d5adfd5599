/*
 * Checks OneRequestStream in both directions over an in-memory client. For the request side,
 * body_of builds the body's end from the received head and origin_gets reads the stream to its
 * end, so a second request sent behind the first must not show up. For the answer side,
 * client_gets writes an origin's answer into the stream, shuts it down and looks at what the
 * client was sent. Both tables run with several read or write sizes, since the result must not
 * depend on where the bytes are cut.
 */
#include "proxy/protocols/http/one_request_stream.hpp"

#include <gtest/gtest.h>

#include "proxy/protocols/http/http_inbound.hpp"
#include "support/async.hpp"

namespace korvane::proxy {
namespace one_request_stream_test {

namespace asio = boost::asio;
using asio::awaitable;

// Copies the bytes, so the result may outlive the view, unlike that of as_span, which borrows.
std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::span<const uint8_t> as_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The body's end as the handshake hands it over: framed by `head`, past what `request` holds of it.
codec::RequestBodyEnd body_of(std::string_view head, std::string_view request) {
    // The framing comes from `head` because `request` may be empty, as in the "chunked broken"
    // case.
    auto end = codec::RequestBodyEnd::of(codec::parse_http_head(as_span(head)).head).value();
    // In the "length" case "ab" follows the blank line, so take must return 2, which leaves 6 of
    // the 8 body bytes to come from the client. Without a blank line nothing is taken and the end
    // stays as framed.
    if (auto at = request.find("\r\n\r\n"); at != std::string_view::npos) {
        auto took = end.take(as_span(request.substr(at + 4)));
        EXPECT_EQ(took.value(), request.size() - at - 4) << request;
    }
    return end;
}

// What the origin is handed: everything read until the end, in reads of `chunk` bytes.
std::string origin_gets(std::string_view request, std::string_view head, std::string client_sends, size_t chunk) {
    return test::run_async([&](auto) -> awaitable<std::string> {
        auto client = std::make_unique<test::MemoryStream>(to_bytes(client_sends), chunk);
        OneRequestStream s(std::move(client), to_bytes(request), body_of(head, request));
        std::string got;
        // The bound turns a stream that never reports its end into a failed comparison instead of
        // a hang.
        for (int reads = 0; reads < 10000; ++reads) {
            // Smaller than any request head in the table, so what the handshake handed over has to
            // be given out across several reads.
            std::array<uint8_t, 5> buf{};
            auto n = co_await s.read_some(asio::buffer(buf));
            // Bytes read before the error are left out of the result, so a failing case names only
            // the error text.
            if (!n) co_return "error: " + n.error().message();
            if (*n == 0) co_return got;
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return "no end";
    });
}

TEST(OneRequestStream, TheOriginGetsTheRequestAndNothingAfterIt) {
    // A complete second request to another host. It follows the body directly, so reading one byte
    // too many changes the result.
    const std::string other = "GET http://other.test/secret HTTP/1.1\r\nHost: other.test\r\nCookie: s=1\r\n\r\n";
    struct Case {
        std::string name;
        std::string_view head;     // as received: what frames the body
        std::string request;       // handed over by the handshake
        std::string client_sends;  // after that
        std::string want;
    } cases[] = {
        {"no body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         other, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
        {"length", "POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n",
         "POST / HTTP/1.1\r\nContent-Length: 8\r\nConnection: close\r\n\r\nab", "cdefgh" + other,
         "POST / HTTP/1.1\r\nContent-Length: 8\r\nConnection: close\r\n\r\nabcdefgh"},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
         "4\r\nbody\r\n0\r\n\r\n" + other,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nbody\r\n0\r\n\r\n"},
        {"chunked broken", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "", "4\r\nbodyX" + other,
         "error: Invalid HTTP request: invalid chunked body"},
        {"client ends in the body", "POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n", "", "abc", "abc"},
    };
    for (const auto& c : cases) {
        // Single bytes split each CRLF and chunk line; 4096 brings the rest of the body and
        // `other` in one read, so the cut has to fall inside it.
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}})
            EXPECT_EQ(origin_gets(c.request, c.head, c.client_sends, chunk), c.want) << c.name << " in reads of " << chunk;
    }
}

// Both fields are filled together: on an error, client_gets still holds what had reached the
// client by then.
struct Answer {
    std::string client_gets;
    std::string error;
};

// The origin's answer written in steps of `step` bytes, then the end.
Answer client_gets(std::string_view answer, size_t step) {
    return test::run_async([&](auto) -> awaitable<Answer> {
        auto client = std::make_unique<test::MemoryStream>(std::vector<uint8_t>{});
        // The stream takes ownership of the client, so this pointer is good only while `s` lives.
        auto* raw = client.get();
        OneRequestStream s(std::move(client), {}, codec::RequestBodyEnd{});
        Answer a;
        for (size_t at = 0; at < answer.size(); at += step) {
            auto part = answer.substr(at, step);
            auto w = co_await write_all(s, asio::buffer(part.data(), part.size()));
            if (!w) {
                a.error = w.error().message();
                // Leaves the loop rather than the coroutine, so that the bytes already written are
                // still collected below.
                break;
            }
        }
        // Skipped after a failed write, which keeps the first error. The case with a cut head
        // expects its incomplete bytes at the client, unchanged, once this is done.
        if (a.error.empty()) {
            auto shut = co_await s.shutdown();
            if (!shut) a.error = shut.error().message();
        }
        a.client_gets.assign(raw->written.begin(), raw->written.end());
        co_return a;
    });
}

// The final head loses the origin's Connection and Keep-Alive lines and gains the two close lines
// at its end. A 100 head passes unchanged, and so does text after the final head that merely looks
// like another head.
TEST(OneRequestStream, TheAnswerTellsTheClientToClose) {
    struct Case {
        std::string name;
        std::string answer;
        std::string want;
        std::string error{};
    } cases[] = {
        {"keep-alive origin", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nProxy-Connection: close\r\n\r\nhello"},
        {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nKeep-Alive: 5\r\n\r\nHTTP/1.1 200 x\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"
         "HTTP/1.1 200 x\r\n\r\n"},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", "", "Invalid HTTP response: invalid status line"},
        {"head cut by the origin's end", "HTTP/1.1 200 OK\r\nContent-", "HTTP/1.1 200 OK\r\nContent-"},
        {"head too large", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHttpHead, 'a'), "", "Response head too large"},
    };
    for (const auto& c : cases) {
        for (size_t step : {size_t{1}, size_t{7}, c.answer.size()}) {
            // Such an answer would take one awaited write per byte; the steps of 7 and of the
            // whole answer still run.
            if (step == 1 && c.answer.size() > 4096) continue;
            auto a = client_gets(c.answer, step);
            EXPECT_EQ(a.error, c.error) << c.name << " in steps of " << step;
            EXPECT_EQ(a.client_gets, c.want) << c.name << " in steps of " << step;
        }
    }
}

}  // namespace one_request_stream_test
}  // namespace korvane::proxy
