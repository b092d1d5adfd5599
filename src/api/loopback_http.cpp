#include "api/loopback_http.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace korvane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// The core closes a connection that idles for a minute; one kept far less long is still open.
constexpr auto kIdleKeep = std::chrono::seconds(20);
// Counted over all ports together, not per port.
constexpr size_t kIdleMax = 32;

}  // namespace

// Walks from the newest entry to the oldest, dropping expired ones on the way; erasing at `i`
// shifts only entries already visited. With port 9000 kept for 25 s and port 9001 for 5 s, asking
// for 9000 passes over the second, erases the first and returns null.
std::unique_ptr<beast::tcp_stream> LoopbackHttpClient::take_idle(uint16_t port) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    for (size_t i = idle_.size(); i-- > 0;) {
        if (now - idle_[i].since > kIdleKeep) {
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (idle_[i].port == port) {
            auto stream = std::move(idle_[i].stream);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            return stream;
        }
    }
    return nullptr;
}

// Entries are appended in order of time, so the front one is the oldest and gives way at the cap;
// destroying its stream closes the socket.
void LoopbackHttpClient::put_idle(uint16_t port, std::unique_ptr<beast::tcp_stream> stream) {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kIdleMax) idle_.erase(idle_.begin());
    idle_.push_back({port, std::move(stream), std::chrono::steady_clock::now()});
}

// GCC 12 at -O2 pairs the aligned_alloc of Asio's frame allocator with the frame's member
// operator delete, which hands the block back to that allocator, and warns of a mismatch
// (-Wmismatched-new-delete) at this coroutine's end: false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<LoopbackExchange> LoopbackHttpClient::send(uint16_t port, http::request<http::string_body> req) {
    // The version comes first: how `keep_alive` writes the Connection header depends on it.
    req.version(11);
    req.keep_alive(true);
    req.prepare_payload();
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt may take a kept connection. The second always connects, so
        // `reused` is false there and the loop ends after two rounds at most.
        auto stream = attempt == 0 ? take_idle(port) : nullptr;
        bool reused = stream != nullptr;
        boost::system::error_code ec;
        if (!stream) {
            stream = std::make_unique<beast::tcp_stream>(ex);
            co_await stream->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                LoopbackExchange failed;
                failed.error = Error::from_code(ec);
                co_return failed;
            }
        }
        co_await http::async_write(*stream, req, asio::redirect_error(asio::use_awaitable, ec));
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Lifts Beast's default limit on a response body.
        parser.body_limit(boost::none);
        if (!ec) co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A kept connection the core has closed meanwhile: the request never reached it.
            if (reused) continue;
            LoopbackExchange failed;
            failed.error = Error::from_code(ec);
            co_return failed;
        }
        // Must go on with the same buffer and parser: the header read may already have taken in
        // part of the body.
        co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        LoopbackExchange out;
        out.head_received = true;
        if (ec) {
            out.error = Error::from_code(ec);
            co_return out;
        }
        out.response = parser.release();
        // Bytes left in the buffer would be read as the start of the next answer, so such a
        // connection is dropped.
        if (out.response->keep_alive() && buffer.size() == 0) put_idle(port, std::move(stream));
        co_return out;
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace korvane::api
