/*
 * Limits a forwarded client connection to one request and one final answer. Reads give out the
 * stored request first, then whatever the body tracker still counts as body, and drop the rest.
 * Writes collect the answer's head in head_ until it parses, send it on, and after the final head
 * go straight to the inner stream. The two directions keep separate state: request_left_ and body_
 * for reads, parser_, head_ and head_passed_ for writes.
 */
#include "proxy/protocols/http/one_request_stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "proxy/prefixed_stream.hpp"
#include "proxy/protocols/http/http_inbound.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

// The size is taken in the initializer list because the body then moves the request into the
// PrefixedStream; inner_ is null until that line.
OneRequestStream::OneRequestStream(ProxyStream client, std::vector<uint8_t> request, codec::RequestBodyEnd body)
    : ForwardingStream(nullptr), request_left_(request.size()), body_(body) {
    inner_ = std::make_unique<PrefixedStream>(std::move(client), std::move(request));
}

awaitable<Result<size_t>> OneRequestStream::read_some(asio::mutable_buffer buf) {
    if (request_left_ > 0) {
        // Served from the prefix alone, which the handshake has already found the body's end in.
        auto r = co_await inner_->read_some(buf);
        if (r) request_left_ -= *r;
        co_return r;
    }
    // Dropped bytes must not be reported as a read of 0, which callers take for the end of the
    // stream, so the loop reads again into the same buffer.
    for (;;) {
        auto r = co_await inner_->read_some(buf);
        if (!r || *r == 0) co_return r;
        if (!body_.done()) {
            // If 100 bytes arrive and 40 of them finish the body, 40 is returned and the other 60
            // go no further.
            auto took = body_.take(std::span(static_cast<const uint8_t*>(buf.data()), *r));
            if (!took) co_return Error(fmt::format("Invalid HTTP request: {}", took.error().message()));
            if (*took > 0) co_return *took;
        }
        // Past the request's end: another request, which its own origin must get on another connection.
    }
}

awaitable<Result<size_t>> OneRequestStream::write_some(asio::const_buffer buf) {
    if (head_passed_) {
        auto r = co_await inner_->write_some(buf);
        co_return r;
    }
    // Once kMaxHttpHead bytes are held without a complete head, no room is left and the next write
    // fails.
    size_t room = kMaxHttpHead - head_.size();
    if (room == 0) co_return Error("Response head too large");
    size_t n = std::min(buf.size(), room);
    const auto* p = static_cast<const uint8_t*>(buf.data());
    head_.insert(head_.end(), p, p + n);
    auto parsed = parser_.feed(head_);
    // The bytes count as written although they are only held; the client sees nothing until the
    // head is complete.
    if (parsed.status == codec::HeadStatus::Incomplete) co_return n;
    if (parsed.status == codec::HeadStatus::Malformed)
        co_return Error(fmt::format("Invalid HTTP response: {}", parsed.error));
    // Only the head's own bytes are taken; the caller hands over the rest again.
    size_t beyond = head_.size() - parsed.head.length;
    bool interim = codec::is_interim_status(parsed.head.status);
    std::vector<uint8_t> out = interim ? std::vector<uint8_t>(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(parsed.head.length))
                                       : codec::closing_response_head(head_, parsed.head);
    auto written = co_await write_all(*inner_, asio::buffer(out));
    if (!written) co_return std::move(written).error();
    head_.clear();
    if (interim) {
        // The next head is fed from its first byte into an empty head_, so it needs a parser
        // without the interim head's progress.
        parser_ = codec::HttpHeadParser(codec::kMaxResponseHeaders, codec::HeadKind::Response);
    } else {
        head_passed_ = true;
    }
    // With 100 bytes held, 50 new ones and a head of 120, beyond is 30 and the answer is 20.
    co_return n - beyond;
}

// Until the final head is out, both write calls take the same path, or body bytes could overtake a
// head still held here.
awaitable<Result<size_t>> OneRequestStream::write_some_more(asio::const_buffer buf) {
    if (!head_passed_) {
        auto r = co_await write_some(buf);
        co_return r;
    }
    auto r = co_await inner_->write_some_more(buf);
    co_return r;
}

// The held bytes were already reported as written, so they must go out before the inner stream is
// shut down or they would be lost.
awaitable<Result<void>> OneRequestStream::shutdown() {
    if (!head_passed_ && !head_.empty()) {
        auto written = co_await write_all(*inner_, asio::buffer(head_));
        if (!written) co_return written;
        head_.clear();
    }
    auto r = co_await inner_->shutdown();
    co_return r;
}

}  // namespace korvane::proxy
