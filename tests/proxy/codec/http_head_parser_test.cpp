/*
 * Checks that HttpHeadParser, given a buffer that grows between calls, reaches the same answer as
 * parse_http_head on the whole text, looks at each byte about once and answers at the deciding
 * byte. One helper feeds the text piece by piece until the parser stops asking for more; another
 * turns a parse into a string, so that two parses can be compared as text. The last test stands
 * apart and checks how a request target is reduced to path and query.
 */
#include "proxy/codec/http_head.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy::codec {
namespace head_parser_test {

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What a parse found, in a form two parses can be compared by.
std::string summary(const HeadParse& r) {
    switch (r.status) {
    case HeadStatus::Incomplete:
        return "incomplete";
    case HeadStatus::Malformed:
        return "malformed: " + std::string(r.error);
    case HeadStatus::Complete:
        break;
    }
    std::string out = fmt::format("{} {} [{}]", r.head.method, r.head.path, r.head.length);
    // The line offsets go in as well, so a resumed parse that finds the right text at the wrong
    // place still differs.
    for (const auto& h : r.head.headers)
        out += fmt::format(" <{}={} @{}-{}>", h.name, h.value, h.line_begin, h.line_end);
    return out;
}

// Feeds `text` in pieces of `chunk` bytes into one parser, the buffer moving after every piece as
// a growing read buffer may; stops at the first answer that is not Incomplete.
struct Fed {
    std::string result;
    size_t consumed = 0;  // bytes given when the parser answered
    size_t examined = 0;
};
Fed feed_in_chunks(std::string_view text, size_t chunk) {
    HttpHeadParser parser;
    std::string buf;
    for (size_t at = 0; at < text.size();) {
        size_t n = std::min(chunk, text.size() - at);
        // The longer string is built while buf still holds its storage, so for text on the heap
        // the swap leaves buf at a new address. A parser that kept pointers into the earlier
        // buffer would read stale memory on a later round.
        std::string moved = buf + std::string(text.substr(at, n));
        buf.swap(moved);
        at += n;
        auto r = parser.feed(as_bytes(buf));
        // The piece just fed is already counted in at, so consumed includes the byte that decided.
        if (r.status != HeadStatus::Incomplete) return {summary(r), at, parser.bytes_examined()};
    }
    return {"incomplete", text.size(), parser.bytes_examined()};
}

TEST(HttpHeadParser, AHeadFedInAnyPiecesParsesAsOneReadWhole) {
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 65; ++i) many += "A: b\r\n";
    many += "\r\n";
    const std::string heads[] = {
        "GET http://a/ HTTP/1.1\r\nHost: a\r\nX:  v \r\n\r\nBODY",
        "CONNECT a:443 HTTP/1.0\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nEmpty:\r\nTabs:\t\tx\t\r\n\n",
        "POST /p?q=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
        "GET / HTTP/1.1\r\n\r\n",
        "GET",
        "\x04\x01\x00\x50",
        "GET  / HTTP/1.1\r\n\r\n",
        "GET / HTTP/2.0\r\n\r\n",
        "GET / HTTP/1.1\rX",
        "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
        "GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n",
        "GET / HTTP/1.1\r\nA: x\r\n\rX",
        many,
    };
    for (const auto& text : heads) {
        std::string whole = summary(parse_http_head(as_bytes(text)));
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{13}, text.size()}) {
            EXPECT_EQ(feed_in_chunks(text, chunk).result, whole) << text.substr(0, 30) << " in pieces of " << chunk;
        }
    }
}

TEST(HttpHeadParser, ResumesWhereItStoppedInsteadOfRescanning) {
    // A 50 KB head, one byte per read: every byte is looked at about once, not once per read.
    std::string text = "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: h\r\n";
    // Sixty headers add about 30 KB and stay below the 65 that are refused as too many.
    for (int i = 0; i < 60; ++i) text += fmt::format("X-{}: {}\r\n", i, std::string(500, 'v'));
    text += "\r\n";
    ASSERT_GT(text.size(), 50000u);
    auto fed = feed_in_chunks(text, 1);
    EXPECT_EQ(fed.result, summary(parse_http_head(as_bytes(text))));
    EXPECT_EQ(fed.consumed, text.size());
    // Starting over on each read would add up to about n * n / 2, over a billion bytes for 50,000;
    // the spare 1000 allows for a few bytes looked at twice.
    EXPECT_LT(fed.examined, text.size() + 1000) << "bytes looked at for a head of " << text.size();
}

TEST(HttpHeadParser, AnswersAsSoonAsTheDecidingByteArrives) {
    struct Case {
        std::string text;
        // For the bad name, the request line takes 16 bytes and "Bad" three more, so the space
        // that decides is byte 20. The head without headers ends with its blank line at 16 + 2 =
        // 18.
        size_t decided_at;  // bytes needed before the answer
        std::string_view answer_start;
    } cases[] = {
        {"\x04\x01\x00\x50", 1, "malformed: invalid token"},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 20, "malformed: invalid header name"},
        {"GET / HTTP/1.1\r\n\r\nmore bytes that follow", 18, "GET / [18]"},
    };
    for (const auto& c : cases) {
        auto fed = feed_in_chunks(c.text, 1);
        EXPECT_EQ(fed.consumed, c.decided_at) << c.text;
        EXPECT_TRUE(fed.result.starts_with(c.answer_start)) << fed.result;
    }
}

// A missing path becomes "/", or "*" when the method is OPTIONS, which is why the method is passed
// in. A query without a path gets a slash in front, and a fragment is dropped. Targets not taken
// as absolute come back unchanged.
TEST(OriginFormTarget, KeepsPathAndQueryOfAnAbsoluteTarget) {
    struct Case {
        std::string_view method, target, want;
    } cases[] = {
        {"GET", "http://127.0.0.1:8000/file?x=1", "/file?x=1"},
        {"GET", "https://h/a/b", "/a/b"},
        {"GET", "http://h", "/"},
        {"GET", "http://h?q", "/?q"},
        {"GET", "http://u:p@h:81/p#frag", "/p"},
        {"OPTIONS", "http://h", "*"},
        {"OPTIONS", "http://h/x", "/x"},
        {"OPTIONS", "*", "*"},
        {"GET", "/already/origin?x", "/already/origin?x"},
        {"GET", "HTTP://h/upper", "HTTP://h/upper"},  // not taken as absolute for the destination either
    };
    for (const auto& c : cases) EXPECT_EQ(origin_form_target(c.method, c.target), c.want) << c.target;
}

}  // namespace head_parser_test
}  // namespace korvane::proxy::codec
