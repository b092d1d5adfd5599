#pragma once
// Runs coroutines to completion on a local io_context, and an in-memory stream for codecs.

#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/stream.hpp"

namespace korvane::test {

// Runs `make(ex)`'s awaitable on a fresh io_context until it and everything it started ends;
// with a `concurrency_hint` of 1, a loop as the runtime's workers are, which one thread runs.
// Its result is the body's: a body that gives up early says so in it, so every caller checks it
// (a body that returns before its checks would otherwise pass having checked nothing).
template <class Make>
[[nodiscard]] auto run_async(Make make, int concurrency_hint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
    boost::asio::io_context io(concurrency_hint);
    using T = typename decltype(make(io.get_executor()))::value_type;
    std::optional<T> out;
    std::exception_ptr failure;
    auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make(io.get_executor())); };
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Lets every task already queued on the caller's executor run, `times` rounds over.
inline boost::asio::awaitable<void> turn_through_scheduler(int times = 1) {
    for (int i = 0; i < times; ++i)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Hands out `data` in reads of at most `chunk` bytes, then the end of the stream.
class MemoryStream final : public proxy::AsyncStream {
public:
    explicit MemoryStream(std::vector<uint8_t> data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}

    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override {
        ++reads;
        size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
        if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);  // an empty vector's data() may be null
        pos_ += n;
        co_return n;
    }
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override {
        auto* p = static_cast<const uint8_t*>(buf.data());
        written.insert(written.end(), p, p + buf.size());
        co_return buf.size();
    }
    boost::asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    boost::asio::awaitable<Result<void>> shutdown() override {
        shut_down = true;
        co_return Result<void>{};
    }

    size_t remaining() const { return data_.size() - pos_; }
    int reads = 0;
    std::vector<uint8_t> written;
    bool shut_down = false;

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
    size_t chunk_;
};

// A MemoryStream the test keeps a hold of, so that what was written to it can still be read after
// the code under test dropped the stream it was handed.
class SharedMemoryStream final : public proxy::AsyncStream {
public:
    explicit SharedMemoryStream(std::shared_ptr<MemoryStream> s) : s_(std::move(s)) {}
    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer b) override { return s_->read_some(b); }
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer b) override { return s_->write_some(b); }
    boost::asio::awaitable<Result<void>> flush() override { return s_->flush(); }
    boost::asio::awaitable<Result<void>> shutdown() override { return s_->shutdown(); }

private:
    std::shared_ptr<MemoryStream> s_;
};

}  // namespace korvane::test

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/accept_policy.hpp"
#include "net/socket_helpers.hpp"

namespace korvane::test {

// Two connected loopback TCP sockets.
inline boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>> tcp_pair() {
    namespace ip = boost::asio::ip;
    auto ex = co_await boost::asio::this_coro::executor;
    ip::tcp::acceptor acc(ex, {ip::make_address("127.0.0.1"), 0});
    ip::tcp::socket client(ex);
    co_await client.async_connect(acc.local_endpoint(), boost::asio::use_awaitable);
    ip::tcp::socket server = co_await acc.async_accept(boost::asio::use_awaitable);
    co_return std::pair{std::move(client), std::move(server)};
}

// Two connected loopback TCP sockets as korvane makes them: the first connected as an outbound's,
// the second accepted as an inbound's, on a listener whose clients' reads say what they leave.
inline boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>> product_tcp_pair() {
    namespace ip = boost::asio::ip;
    auto ex = co_await boost::asio::this_coro::executor;
    auto acc = net::bind_tcp_listener(ex, {ip::make_address("127.0.0.1"), 0}).value();
    auto out = (co_await net::connect_tcp_socket(acc.local_endpoint(), nullptr)).value();
    auto in = (co_await net::accept_connection(acc, ex, "test")).value();
    co_return std::pair{std::move(out), std::move(in)};
}

}  // namespace korvane::test
