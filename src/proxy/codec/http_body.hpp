#pragma once
// Where an HTTP/1.1 request's body ends (RFC 9112, 6): told from its head, then found in the bytes
// that follow it as they arrive. Pure code: nothing is buffered, every byte is looked at once.

#include <cstdint>
#include <span>

#include "proxy/codec/http_head.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::codec {

// The end of one request's body in the bytes after its head.
class RequestBodyEnd {
public:
    // From the request's head: "Transfer-Encoding" whose last coding is chunked, else
    // "Content-Length", else no body. Refused (the texts go after "Invalid HTTP request: "):
    // "unsupported transfer coding" (a request has no other way to end), "Transfer-Encoding with
    // Content-Length" (two readers could end it at different bytes), "invalid Content-Length"
    // (not a number, or several that differ).
    static Result<RequestBodyEnd> of(const HttpHead& head);

    // How many of `bytes`, the next ones after what was given before, still belong to the body;
    // once that is less than all of them, or `done()`, the request has ended. Fails with "invalid
    // chunked body" where a chunked body breaks its form.
    Result<size_t> take(std::span<const uint8_t> bytes);
    bool done() const { return at_ == At::Done; }

private:
    enum class At { Length, Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer, TrailerLf, Done };
    At at_ = At::Done;
    uint64_t left_ = 0;  // bytes of the body (Length) or of the chunk (Data) still to come
    unsigned size_digits_ = 0;
};

}  // namespace korvane::proxy::codec
