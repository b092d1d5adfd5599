#include "proxy/codec/http_body.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy::codec {
namespace {

std::span<const uint8_t> body_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<RequestBodyEnd> framing(std::string_view fields) {
    std::string head = "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n";
    // The views of the parsed head are only read while the framing is told.
    auto parsed = parse_http_head(body_bytes(head));
    EXPECT_EQ(parsed.status, HeadStatus::Complete) << fields;
    return RequestBodyEnd::of(parsed.head);
}

// How many bytes of `after` (the bytes after the head) belong to the request, fed `chunk` at a
// time; the error's message when the body breaks its form.
std::string body_length(std::string_view fields, std::string_view after, size_t chunk) {
    auto end = framing(fields);
    if (!end) return end.error().message();
    size_t taken = 0;
    for (size_t at = 0; at < after.size() && !end->done(); at += chunk) {
        auto part = after.substr(at, chunk);
        auto took = end->take(body_bytes(part));
        if (!took) return took.error().message();
        taken += *took;
        if (*took < part.size()) break;
    }
    return end->done() ? std::to_string(taken) : "open after " + std::to_string(taken);
}

TEST(RequestBodyEnd, FramingFromTheHead) {
    struct Case {
        std::string_view fields;
        std::string error;  // "" when the head frames its body
    } cases[] = {
        {"", ""},
        {"Content-Length: 5\r\n", ""},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", ""},
        {"Content-Length: 5, 5\r\n", ""},
        {"Transfer-Encoding: chunked\r\n", ""},
        {"Transfer-Encoding: gzip, Chunked\r\n", ""},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", ""},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", "invalid Content-Length"},
        {"Content-Length: 5, 6\r\n", "invalid Content-Length"},
        {"Content-Length: +5\r\n", "invalid Content-Length"},
        {"Content-Length: 5x\r\n", "invalid Content-Length"},
        {"Content-Length: \r\n", "invalid Content-Length"},
        {"Content-Length: 99999999999999999999999\r\n", "invalid Content-Length"},
        {"Transfer-Encoding: chunked, gzip\r\n", "unsupported transfer coding"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "unsupported transfer coding"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "Transfer-Encoding with Content-Length"},
    };
    for (const auto& c : cases) {
        auto r = framing(c.fields);
        EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.fields;
    }
}

// Each body is followed by a second request: the end falls exactly after the body, however the
// bytes are cut.
TEST(RequestBodyEnd, EndsWhereTheBodyEndsInReadsOfAnySize) {
    const std::string next = "GET http://other.test/ HTTP/1.1\r\nHost: other.test\r\n\r\n";
    struct Case {
        std::string_view fields;
        std::string body;
        std::string want;  // the body's length, or the failure
    } cases[] = {
        {"", "", "0"},
        {"Content-Length: 0\r\n", "", "0"},
        {"Content-Length: 11\r\n", "hello world", "11"},
        {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "5"},
        {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "26"},
        {"Transfer-Encoding: chunked\r\n", "A;name=\"v\"\r\n0123456789\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "45"},
        {"Transfer-Encoding: chunked\r\n", "3\nabc\n0\n\n", "9"},
        {"Transfer-Encoding: chunked\r\n", "1f\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", "42"},
        {"Transfer-Encoding: chunked\r\n", "5\r\nhelloX", "invalid chunked body"},
        {"Transfer-Encoding: chunked\r\n", "\r\n", "invalid chunked body"},
        {"Transfer-Encoding: chunked\r\n", "g\r\n", "invalid chunked body"},
        {"Transfer-Encoding: chunked\r\n", "1000000000000000\r\n", "invalid chunked body"},
        {"Transfer-Encoding: chunked\r\n", "0\r\n\rX", "invalid chunked body"},
    };
    for (const auto& c : cases) {
        std::string after = c.body + next;
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, after.size()})
            EXPECT_EQ(body_length(c.fields, after, chunk), c.want) << c.fields << c.body << " in reads of " << chunk;
    }
    // A body still under way waits for more.
    EXPECT_EQ(body_length("Content-Length: 11\r\n", "hello", 2), "open after 5");
    EXPECT_EQ(body_length("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n", 3), "open after 10");
}

}  // namespace
}  // namespace korvane::proxy::codec
