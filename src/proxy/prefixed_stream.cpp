/*
 * Serves reads from the prefix until it is used up, then passes reads and waits to the inner
 * stream.
 */
#include "proxy/prefixed_stream.hpp"

#include <algorithm>
#include <cstring>

namespace korvane::proxy {

namespace asio = boost::asio;

asio::awaitable<Result<size_t>> PrefixedStream::read_some(asio::mutable_buffer buf) {
    size_t left = prefix_.size() - consumed_;
    if (left > 0) {
        size_t n = std::min(left, buf.size());
        std::memcpy(buf.data(), prefix_.data() + consumed_, n);
        consumed_ += n;
        if (consumed_ == prefix_.size()) {
            // Both are reset together: the prefix counts as used up exactly when consumed_ equals
            // prefix_.size().
            prefix_ = {};
            consumed_ = 0;
        }
        co_return n;
    }
    co_return co_await inner_->read_some(buf);
}

asio::awaitable<Result<bool>> PrefixedStream::wait_readable() {
    if (consumed_ != prefix_.size()) co_return true;
    auto waited = co_await inner_->wait_readable();
    co_return waited;
}

}  // namespace korvane::proxy
