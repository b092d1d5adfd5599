#pragma once
// The client's side of a plain (not CONNECT) request forwarded to its origin. The origin was
// chosen by this one request, so the connection carries this request and its answer, nothing
// more: the client's bytes after the request's end reach no origin, and the answer's head tells
// the client to close ("Connection: close", "Proxy-Connection: close"), whatever the origin
// says. An origin that keeps the connection open thus never sees a request meant for another site.

#include <cstdint>
#include <vector>

#include "proxy/codec/http_body.hpp"
#include "proxy/codec/http_head.hpp"
#include "proxy/forwarding_stream.hpp"

namespace korvane::proxy {

class OneRequestStream final : public ForwardingStream {
public:
    // `request`: the head to forward and the part of its body already received; `body` goes on
    // from there.
    OneRequestStream(ProxyStream client, std::vector<uint8_t> request, codec::RequestBodyEnd body);

    // The request, then the rest of its body as the client sends it, then nothing but the end
    // of the client's stream: what it sends after the request is read and dropped.
    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override;
    // The origin's answer: interim heads (100 Continue) as they are, the final head with the
    // close fields, the rest unchanged. An answer that is no HTTP response fails the write.
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override;
    boost::asio::awaitable<Result<size_t>> write_some_more(boost::asio::const_buffer buf) override;
    // A head the origin left unfinished goes on as it came.
    boost::asio::awaitable<Result<void>> shutdown() override;

    // Both directions change bytes: the relay may neither pass this layer by nor read past it.
    bool direct_path(DirectPath&) override { return false; }
    HandlerEnd* handler_end(DirectPath&) override { return nullptr; }
    bool lends_writes(DirectPath&) override { return false; }
    std::optional<Result<size_t>> read_waiting(boost::asio::mutable_buffer) override { return std::nullopt; }
    boost::asio::const_buffer held_bytes(DirectPath&) override { return {}; }

private:
    size_t request_left_;  // bytes of the request the inner PrefixedStream still holds
    codec::RequestBodyEnd body_;
    codec::HttpHeadParser parser_{codec::kMaxResponseHeaders, codec::HeadKind::Response};
    std::vector<uint8_t> head_;  // the answer's head so far
    bool head_passed_ = false;   // the final head is out: the rest passes unchanged
};

}  // namespace korvane::proxy
