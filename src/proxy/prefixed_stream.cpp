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
            prefix_ = {};
            consumed_ = 0;
        }
        co_return n;
    }
    co_return co_await inner_->read_some(buf);
}

}  // namespace korvane::proxy
