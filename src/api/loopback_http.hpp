#pragma once
// The HTTP/1.1 client of the management server towards its core on 127.0.0.1: kept-alive
// connections are reused, a reused one that turns out closed is replaced once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "utils/error.hpp"

namespace korvane::api {

namespace http = boost::beast::http;

struct LoopbackExchange {
    std::optional<http::response<http::string_body>> response;
    // Set when the exchange failed; `head_received` tells whether it failed in the body.
    std::optional<Error> error;
    bool head_received = false;
};

class LoopbackHttpClient {
public:
    // Sends `req` to 127.0.0.1:`port` and reads the whole answer, with no limit on its size.
    boost::asio::awaitable<LoopbackExchange> send(uint16_t port, http::request<http::string_body> req);

private:
    struct Idle {
        uint16_t port;
        std::unique_ptr<boost::beast::tcp_stream> stream;
        std::chrono::steady_clock::time_point since;
    };
    std::unique_ptr<boost::beast::tcp_stream> take_idle(uint16_t port);
    void put_idle(uint16_t port, std::unique_ptr<boost::beast::tcp_stream> stream);

    std::mutex mutex_;
    std::vector<Idle> idle_;
};

}  // namespace korvane::api
