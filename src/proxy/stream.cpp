#include "proxy/stream.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// TcpStream::eager_ counts the steps done at once in a row in its low bits; the top two note that
// the last read came back short (the peer had sent no more then), and that a write followed it.
constexpr unsigned kDrained = 1u << 31;
constexpr unsigned kAnswerDue = 1u << 30;
constexpr unsigned kNotes = kDrained | kAnswerDue;
}

Error io_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return Error(ErrorKind::end_of_stream, std::string(kUnexpectedEof));
    return Error::from_code(ec);
}

awaitable<Result<size_t>> AsyncStream::write_vectored(std::span<const asio::const_buffer> bufs) {
    for (const auto& b : bufs)
        if (b.size() != 0) co_return co_await write_some(b);
    co_return co_await write_some(asio::const_buffer());
}

awaitable<Result<bool>> StreamHints::wait_readable() { co_return false; }

awaitable<Result<bool>> AsyncStream::wait_readable() {
    if (StreamHints* h = hints()) co_return co_await h->wait_readable();
    co_return false;
}

awaitable<Result<std::unique_ptr<WriteLoan>>> StreamHints::lend_write() { co_return std::unique_ptr<WriteLoan>(); }

awaitable<Result<std::unique_ptr<WriteLoan>>> AsyncStream::lend_write() {
    if (StreamHints* h = hints()) co_return co_await h->lend_write();
    co_return std::unique_ptr<WriteLoan>();
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, ConnectionLease lease)
    : socket_(std::move(socket)), eager_(kAnswerDue), lease_(std::move(lease)) {
    boost::system::error_code ignored;
    // Only our own attempts at once see it: asynchronous operations behave the same either way.
    // A socket we connected is in that mode already, and each switch is a system call.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

bool TcpStream::direct_path(DirectPath& path) {
    path.socket = &socket_;
    return true;
}

// A read or write is first tried at once: while data flows, the socket is usually ready, and an
// operation that completes without waiting then costs no hand-over through the scheduler to
// another thread (which, at 1024 bytes a step, made a relay slower than the network by far).
// Not a read that waits for an answer: the first one, or one after a write that followed a
// short read (a handshake's next message). That one would fail for nothing, and the runtime's
// own attempt still finds bytes that are there.
awaitable<Result<size_t>> TcpStream::read_some(asio::mutable_buffer buf) {
    const bool answer_due = (eager_ & kAnswerDue) != 0;
    eager_ &= ~kNotes;
    if (!answer_due && eager_ < kEagerSteps && socket_.non_blocking()) {
        boost::system::error_code ec;
        size_t n = socket_.read_some(buf, ec);
        if (!would_block(ec)) {
            ++eager_;
            if (ec == asio::error::eof) co_return size_t{0};
            if (ec) co_return io_error(ec);
            if (n < buf.size()) eager_ |= kDrained;
            co_return n;
        }
    }
    eager_ = 0;
    auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return io_error(ec);
    if (n < buf.size()) eager_ |= kDrained;
    co_return n;
}

awaitable<Result<size_t>> TcpStream::write_some(asio::const_buffer buf) { return send(buf, false); }

awaitable<Result<size_t>> TcpStream::write_some_more(asio::const_buffer buf) { return send(buf, true); }

// With TCP_NODELAY every send would leave as a segment of its own, as small as the relay's steps;
// MSG_MORE lets the kernel fill segments while more is coming, and a send without it (or a flush)
// pushes what waits. Bytes left behind MSG_MORE with nothing after them would wait for the
// kernel's probe timer, so every hinted write is followed by one of those before any wait.
awaitable<Result<size_t>> TcpStream::send(asio::const_buffer buf, bool more) {
    const asio::socket_base::message_flags flags = more ? platform::send_more_flag() : 0;
    held_back_ = more;
    if (eager_ & kDrained) eager_ |= kAnswerDue;
    if ((eager_ & ~kNotes) < kEagerSteps && socket_.non_blocking()) {
        boost::system::error_code ec;
        size_t n = socket_.send(buf, flags, ec);
        if (!would_block(ec)) {
            ++eager_;
            if (ec) co_return io_error(ec);
            co_return n;
        }
    }
    eager_ &= kNotes;
    auto [ec, n] = co_await socket_.async_send(buf, flags, kTuple);
    if (ec) co_return io_error(ec);
    co_return n;
}

void push_held_back(asio::ip::tcp::socket& socket) { platform::push_held_back(socket.native_handle()); }

awaitable<Result<void>> TcpStream::flush() {
    if (std::exchange(held_back_, false)) push_held_back(socket_);
    co_return Result<void>{};
}

boost::system::error_code shutdown_send(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec == asio::error::not_connected) ec.clear();
    return ec;
}

awaitable<Result<void>> TcpStream::shutdown() {
    held_back_ = false;  // the end goes out with whatever waits
    auto ec = shutdown_send(socket_);
    if (ec) co_return io_error(ec);
    co_return Result<void>{};
}

void close_with_reset(asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

void TcpStream::close_with_reset() { proxy::close_with_reset(socket_); }

bool TcpStream::idle_usable() {
    if (!socket_.is_open()) return false;
    char byte = 0;
    auto r = platform::peek_stream(socket_.native_handle(), &byte, 1);
    return r.n < 0 && r.error != EINTR && platform::nothing_waiting(r.error);
}

std::optional<Result<size_t>> TcpStream::read_waiting(asio::mutable_buffer buf) {
    if (!socket_.is_open()) return Result<size_t>(io_error(asio::error::bad_descriptor));
    auto r = platform::read_stream_now(socket_.native_handle(), buf.data(), buf.size());
    if (r.n >= 0) return Result<size_t>(static_cast<size_t>(r.n));
    if (platform::nothing_waiting(r.error)) return std::nullopt;
    return Result<size_t>(Error::from_os(r.error));
}

// A peek rather than a readiness wait: the runtime tries it at once and, when the socket is empty,
// waits with the descriptor as it is registered, where a readiness wait re-arms it each time.
awaitable<Result<bool>> TcpStream::wait_readable() {
    uint8_t byte = 0;
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, kTuple);
    if (ec && ec != asio::error::eof) co_return io_error(ec);
    eager_ = 0;  // bytes (or the end) are there: the next read takes them at once
    co_return true;
}

awaitable<Result<size_t>> TcpStream::write_vectored(std::span<const asio::const_buffer> bufs) {
    held_back_ = false;
    if (eager_ & kDrained) eager_ |= kAnswerDue;
    auto [ec, n] = co_await socket_.async_write_some(bufs, kTuple);
    if (ec) co_return io_error(ec);
    co_return n;
}

awaitable<Result<void>> read_exact(AsyncStream& s, asio::mutable_buffer buf) {
    auto* p = static_cast<uint8_t*>(buf.data());
    size_t got = 0;
    while (got < buf.size()) {
        auto r = co_await s.read_some(asio::buffer(p + got, buf.size() - got));
        if (!r) co_return std::move(r).error();
        if (*r == 0) co_return Error(ErrorKind::end_of_stream, std::string(kUnexpectedEof));
        got += *r;
    }
    co_return Result<void>{};
}

awaitable<Result<void>> write_all(AsyncStream& s, asio::const_buffer buf) {
    auto* p = static_cast<const uint8_t*>(buf.data());
    size_t done = 0;
    while (done < buf.size()) {
        auto r = co_await s.write_some(asio::buffer(p + done, buf.size() - done));
        if (!r) co_return std::move(r).error();
        if (*r == 0) co_return Error(std::string(kWriteZero));
        done += *r;
    }
    co_return Result<void>{};
}

}  // namespace korvane::proxy
