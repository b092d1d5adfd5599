#pragma once
// The byte stream every inbound hands to the router and every outbound gives back: one owner,
// heap-allocated behind an abstract interface; dropping it closes the transport.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "utils/error.hpp"
#include "utils/worker_load.hpp"

namespace korvane::proxy {

// Stream failures are I/O errors with a literal message; these are the ones callers test for.
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";
inline constexpr std::string_view kWriteZero = "write zero byte into writer";
inline constexpr std::string_view kConnectTimeout = "connect timeout";

// The error of a failed Asio operation ("Connection reset by peer (os error 104)").
Error io_error(const boost::system::error_code& ec);

// Whether a non-blocking attempt found the socket not ready.
bool would_block(const boost::system::error_code& ec);

// Steps tried at once in a row on ready sockets before one goes through the scheduler anyway, so
// that a busy connection lets the others on its thread have their turn.
inline constexpr unsigned kEagerSteps = 64;

// Sees the bytes that pass a layer which neither changes nor holds them.
class ByteTap {
public:
    virtual void on_read(size_t n) = 0;
    virtual void on_written(size_t n) = 0;

protected:
    ~ByteTap() = default;
};

// A plain socket under layers that only watch its bytes. The relay drives such a socket itself:
// a task per direction is most of what an idle connection would otherwise cost.
struct DirectPath {
    static constexpr size_t kMaxTaps = 2;
    boost::asio::ip::tcp::socket* socket = nullptr;
    std::array<ByteTap*, kMaxTaps> taps{};
    size_t tap_count = 0;

    // Tells every tap that `n` bytes passed.
    void tell_read(size_t n) const {
        for (size_t t = 0; t < tap_count; ++t) taps[t]->on_read(n);
    }
    void tell_written(size_t n) const {
        for (size_t t = 0; t < tap_count; ++t) taps[t]->on_written(n);
    }
};

// A stream that is no socket but can be driven by completion handlers as one (the TUN stream,
// whose bytes wait in the user-space stack): every step is tried at once and never waits, and a
// step that can not go on asks for one call of the listener when it may. The relay drives such a
// stream against a plain socket without a task, holding no buffer while the two idle. Everything
// runs on `executor()`.
class HandlerEnd {
public:
    class Listener {
    public:
        // Reading (`readable`) or writing may go on now, or the stream has failed.
        virtual void ready(bool readable) = 0;

    protected:
        ~Listener() = default;
    };

    virtual boost::asio::any_io_executor executor() const = 0;
    // What has arrived, copied without taking it: 0 at the end of the stream, none while nothing
    // has. What peek gave stays until `consume` takes it, so a reader keeps nothing of its own.
    virtual std::optional<Result<size_t>> peek(boost::asio::mutable_buffer buf) = 0;
    virtual void consume(size_t n) = 0;
    // How much a write takes now (0: wait for the listener), or the stream's failure.
    virtual Result<size_t> write_room() = 0;
    // Takes at most write_room() bytes; none when it took nothing after all.
    virtual std::optional<Result<size_t>> try_write(boost::asio::const_buffer buf) = 0;
    // Ends the sending direction: the peer sees the end of data.
    virtual Result<void> shutdown_send() = 0;
    // The listener from now on; none to stop the calls.
    virtual void listen(Listener* listener) = 0;

protected:
    ~HandlerEnd() = default;
};

// Room in a stream's next write, lent to a relay that reads its source straight into it: a stream
// that frames its writes in buffers of its own (AnyTLS) would otherwise copy every step into them.
// Dropped uncommitted, it writes nothing.
class WriteLoan {
public:
    virtual ~WriteLoan() = default;
    virtual boost::asio::mutable_buffer room() = 0;
    // The first `n` (> 0) bytes of room() go out as write_some of them would have sent them; the
    // loan is spent either way.
    virtual Result<void> commit(size_t n) = 0;
};

// What a stream tells the relay beside its bytes: a road that skips it, what it holds, how large
// a step into it may be, how it ends. A layer passes its inner stream's hints on whole unless it
// changes one (ForwardingStream), so a hint added here reaches the relay through every layer that
// does not know it. Asked through the AsyncStream functions of the same names.
class StreamHints {
public:
    // Fills `path` when this stream is, right now, a plain socket as DirectPath describes. The
    // contract: true only when every byte the relay moves through the raw socket is exactly what
    // read_some and write_some would have moved, and each layer that watches bytes is in `taps`.
    // A layer that changes, holds, frames or adds bytes (a prefix not yet handed out, a cipher, a
    // buffer) answers false, and the relay then goes through the stream interface.
    virtual bool direct_path(DirectPath& path) {
        (void)path;
        return false;
    }
    // The stream as a HandlerEnd, with each layer that watches its bytes in `path.taps` (the
    // contract of direct_path, with no socket), or none. A layer that changes, holds or adds
    // bytes answers none.
    virtual HandlerEnd* handler_end(DirectPath& path) {
        (void)path;
        return nullptr;
    }
    // write_some from a caller that has more bytes right behind these (its read filled its buffer): a
    // stream over a socket may keep them back to leave in one segment with the next, until a write_some
    // without the hint or a flush.
    virtual boost::asio::awaitable<Result<size_t>> write_some_more(boost::asio::const_buffer buf) = 0;
    // Whether write_vectored gathers, rather than writing the first non-empty buffer alone.
    virtual bool is_write_vectored() const { return false; }
    // Closes at once so that the peer sees a reset rather than an end of data: what the relay does
    // to one side when the other was reset. A stream with no connection of its own does nothing.
    virtual void close_with_reset() {}
    // Bytes that reads hand out from memory before they touch the transport: while there are
    // some, a read never waits.
    virtual size_t buffered() const { return 0; }
    // The most a relay's busy step should read for this stream to write (0: the relay decides).
    // A stream whose unsent bytes stay in the process's memory (not a socket's, which are the
    // kernel's) caps it, so that a peer which stops reading holds up little.
    virtual size_t relay_step_limit() const { return 0; }
    // For a stream that has sat unused (one waiting in a pool): whether it can still carry a
    // request, told at once without waiting. Not when its peer has ended or reset it, or sent
    // anything nobody asked for. A stream that can not tell answers true.
    virtual bool idle_usable() { return true; }
    // What the transport has received and nobody read yet, without waiting: 0 at its end, none
    // when nothing is waiting (or the stream can not tell).
    virtual std::optional<Result<size_t>> read_waiting(boost::asio::mutable_buffer buf) {
        (void)buf;
        return std::nullopt;
    }
    // Waits, holding no buffer of the caller's, until a read would find bytes, the end or a failure
    // at hand; what read_waiting found nothing in is what it waits on. False at once from a stream
    // that can not wait that way (the default): the caller then reads as usual.
    virtual boost::asio::awaitable<Result<bool>> wait_readable();
    // Whether lend_write lends room right now, with each layer that watches written bytes in
    // `path.taps` (the contract of direct_path, with no socket): the caller tells them what it
    // commits. A layer that changes or adds written bytes answers false.
    virtual bool lends_writes(DirectPath& path) {
        (void)path;
        return false;
    }
    // Room for the next write, after waiting as write_some would for the stream to take more; none
    // from a stream that does not lend.
    virtual boost::asio::awaitable<Result<std::unique_ptr<WriteLoan>>> lend_write();
    // Bytes this stream holds in memory that the next read would hand out, lent where they lie,
    // so that a relay writes them on without copying them out first; each layer that watches read
    // bytes in `path.taps` (the contract of direct_path, with no socket). consume_held(n) takes the
    // first n of them, as a read of them would have. Empty when it holds none; a layer that
    // changes, holds or adds read bytes lends none.
    virtual boost::asio::const_buffer held_bytes(DirectPath& path) {
        (void)path;
        return {};
    }
    virtual void consume_held(size_t n) { (void)n; }

protected:
    ~StreamHints() = default;
};

// What a stream does: reads, writes (gathered too), flush and shutdown. Its hints to the relay are
// a face of their own (`hints()`); the functions below them ask that face, or give the plain answer
// of a stream that has none.
class AsyncStream {
public:
    virtual ~AsyncStream() = default;

    // Reads what is available into `buf`; 0 means the end of the stream.
    virtual boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) = 0;
    virtual boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) = 0;
    // Without an efficient gather write this writes the first non-empty buffer alone.
    virtual boost::asio::awaitable<Result<size_t>> write_vectored(std::span<const boost::asio::const_buffer> bufs);
    // Sends what the stream holds: what a layer buffers, and what write_some_more kept back.
    virtual boost::asio::awaitable<Result<void>> flush() = 0;
    // Shuts down the sending direction: the peer sees the end of data.
    virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
    // None: the plain answers of StreamHints, and write_some_more is write_some.
    virtual StreamHints* hints() { return nullptr; }

    bool direct_path(DirectPath& path) {
        StreamHints* h = hints();
        return h && h->direct_path(path);
    }
    HandlerEnd* handler_end(DirectPath& path) {
        StreamHints* h = hints();
        return h ? h->handler_end(path) : nullptr;
    }
    boost::asio::awaitable<Result<size_t>> write_some_more(boost::asio::const_buffer buf) {
        StreamHints* h = hints();
        return h ? h->write_some_more(buf) : write_some(buf);
    }
    bool is_write_vectored() {
        StreamHints* h = hints();
        return h && h->is_write_vectored();
    }
    void close_with_reset() {
        if (StreamHints* h = hints()) h->close_with_reset();
    }
    size_t buffered() {
        StreamHints* h = hints();
        return h ? h->buffered() : 0;
    }
    size_t relay_step_limit() {
        StreamHints* h = hints();
        return h ? h->relay_step_limit() : 0;
    }
    bool idle_usable() {
        StreamHints* h = hints();
        return !h || h->idle_usable();
    }
    std::optional<Result<size_t>> read_waiting(boost::asio::mutable_buffer buf) {
        StreamHints* h = hints();
        if (!h) return std::nullopt;
        return h->read_waiting(buf);
    }
    boost::asio::awaitable<Result<bool>> wait_readable();
    bool lends_writes(DirectPath& path) {
        StreamHints* h = hints();
        return h && h->lends_writes(path);
    }
    boost::asio::awaitable<Result<std::unique_ptr<WriteLoan>>> lend_write();
    boost::asio::const_buffer held_bytes(DirectPath& path) {
        StreamHints* h = hints();
        return h ? h->held_bytes(path) : boost::asio::const_buffer();
    }
    void consume_held(size_t n) {
        if (StreamHints* h = hints()) h->consume_held(n);
    }
};

// A stream with hints of its own: it is its own StreamHints, and write_some_more is its write_some
// unless it says otherwise.
class HintedStream : public AsyncStream, public StreamHints {
public:
    StreamHints* hints() override { return this; }
    boost::asio::awaitable<Result<size_t>> write_some_more(boost::asio::const_buffer buf) override {
        return write_some(buf);
    }

    using StreamHints::buffered;
    using StreamHints::close_with_reset;
    using StreamHints::consume_held;
    using StreamHints::direct_path;
    using StreamHints::handler_end;
    using StreamHints::held_bytes;
    using StreamHints::idle_usable;
    using StreamHints::is_write_vectored;
    using StreamHints::lend_write;
    using StreamHints::lends_writes;
    using StreamHints::read_waiting;
    using StreamHints::relay_step_limit;
    using StreamHints::wait_readable;
};

using ProxyStream = std::unique_ptr<AsyncStream>;

// A plain TCP connection as a stream.
class TcpStream final : public HintedStream {
public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket, ConnectionLease lease = {});
    // An accepted socket comes with the lease that counts it on its worker, kept while it is open.
    static ProxyStream make(boost::asio::ip::tcp::socket socket, ConnectionLease lease = {}) {
        return std::make_unique<TcpStream>(std::move(socket), std::move(lease));
    }

    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override;
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override;
    // Sends with MSG_MORE: the kernel keeps a part segment back for the next bytes.
    boost::asio::awaitable<Result<size_t>> write_some_more(boost::asio::const_buffer buf) override;
    boost::asio::awaitable<Result<void>> flush() override;
    boost::asio::awaitable<Result<void>> shutdown() override;
    boost::asio::awaitable<Result<size_t>> write_vectored(std::span<const boost::asio::const_buffer> bufs) override;
    bool is_write_vectored() const override { return true; }
    bool direct_path(DirectPath& path) override;

    void close_with_reset() override;
    bool idle_usable() override;
    std::optional<Result<size_t>> read_waiting(boost::asio::mutable_buffer buf) override;
    boost::asio::awaitable<Result<bool>> wait_readable() override;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::awaitable<Result<size_t>> send(boost::asio::const_buffer buf, bool more);

    boost::asio::ip::tcp::socket socket_;
    // Reads and writes that completed at once in a row; see stream.cpp.
    unsigned eager_ = 0;
    // The last write went with MSG_MORE: a part segment may wait in the kernel until pushed.
    bool held_back_ = false;
    ConnectionLease lease_;
};

// write_some_more when `more`, else write_some: for a writer whose every step may or may not have
// more right behind it.
inline boost::asio::awaitable<Result<size_t>> write_some_hinted(AsyncStream& to, boost::asio::const_buffer buf,
                                                               bool more) {
    return more ? to.write_some_more(buf) : to.write_some(buf);
}

// Pushes out what sends with MSG_MORE left in the kernel, without changing the socket's Nagle
// setting (clearing TCP_CORK sends the pending frames).
void push_held_back(boost::asio::ip::tcp::socket& socket);

// SO_LINGER with a timeout of 0, then close: the peer gets a reset.
void close_with_reset(boost::asio::ip::tcp::socket& socket);

// Ends the socket's sending side. A connection the peer has already ended whole (it answered our
// last bytes with a reset, ENOTCONN) has nothing left to end: that is success, not a failure.
boost::system::error_code shutdown_send(boost::asio::ip::tcp::socket& socket);

// Fills `buf` completely; the end of the stream before that is kUnexpectedEof.
boost::asio::awaitable<Result<void>> read_exact(AsyncStream& s, boost::asio::mutable_buffer buf);
// Writes all of `buf`; a write that accepts nothing is kWriteZero.
boost::asio::awaitable<Result<void>> write_all(AsyncStream& s, boost::asio::const_buffer buf);

}  // namespace korvane::proxy
