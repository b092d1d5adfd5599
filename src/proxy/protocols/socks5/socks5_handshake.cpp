/*
 * Answers the server half of SOCKS5: it settles the authentication method, checks credentials when
 * needed, reads one request and returns it as a CONNECT target or a bound UDP association. Fields
 * are read through a ReadAhead around the client's stream, while replies are written straight to
 * that stream. On success the stream is returned with any surplus bytes put back in front. For an
 * association, Socks5UdpSession turns the socket's datagrams into packets and wraps replies; the
 * client's source address, guarded by a mutex, is the state that receiving and sending share.
 */
#include "proxy/protocols/socks5/socks5_inbound.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/socket_helpers.hpp"
#include "proxy/own_listeners.hpp"
#include "proxy/prefixed_stream.hpp"
#include "proxy/socks_addr_read.hpp"
#include "proxy/protocols/socks5/socks5_codec.hpp"
#include "utils/ip_unmapped.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;
namespace s5 = codec::socks5;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::socks5";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

awaitable<Result<void>> read_field(AsyncStream& s, asio::mutable_buffer buf) {
    auto r = co_await read_exact(s, buf);
    if (!r && r.error().is(ErrorKind::end_of_stream)) co_return Error("early eof");
    co_return r;
}

awaitable<Result<TargetAddr>> read_socks5_request_addr(AsyncStream& s) {
    auto r = co_await read_socks_addr(s);
    if (!r && r.error().is(ErrorKind::end_of_stream)) co_return Error("early eof");
    if (!r) co_return Error(r.error().one_line());
    co_return r;
}

Result<ip::udp::socket> bind_udp(const asio::any_io_executor& ex, const ip::udp::endpoint& at) {
    ip::udp::socket s(ex);
    boost::system::error_code ec;
    s.open(at.protocol(), ec);
    if (!ec) s.bind(at, ec);
    if (ec) return io_error(ec);
    // A client's burst arrives faster than the flows pass it on.
    net::enlarge_udp_buffers(s);
    return s;
}

// Port 0 lets the system pick a free port, so the caller has to ask the socket which one it got.
// The connection's own local address is tried first, then the IPv4 wildcard; a second failure is
// final.
awaitable<Result<SharedUdpSocket>> bind_association_socket(std::optional<SocketAddr> local_addr) {
    auto ex = co_await asio::this_coro::executor;
    ip::udp::endpoint any(ip::address_v4::any(), 0);
    ip::udp::endpoint first = local_addr ? ip::udp::endpoint(local_addr->ip, 0) : any;
    auto s = bind_udp(ex, first);
    if (!s) {
        KLOG_INFO(kLog, "Failed to bind UDP to {}, falling back to 0.0.0.0:0. Error: {}",
                  SocketAddr::from(first).to_string(), s.error().message());
        s = bind_udp(ex, any);
        if (!s) co_return std::move(s).error();
    }
    co_return std::make_shared<ip::udp::socket>(std::move(s).value());
}

// The handshake's fields come out of whole reads: a client sends each message at once, so one
// read per message rather than one per field. Nothing is written through it.
class ReadAhead final : public AsyncStream {
public:
    explicit ReadAhead(AsyncStream& inner) : inner_(inner) {}

    // The inner stream is read again only when the held bytes are used up, so unread data is never
    // overwritten. If that read yields 0 bytes, both indexes become 0 and the caller gets the 0
    // too.
    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        if (from_ == to_) {
            KV_CO_TRY_ASSIGN(size_t got, co_await inner_.read_some(asio::buffer(ahead_)));
            from_ = 0;
            to_ = got;
        }
        size_t n = std::min(buf.size(), to_ - from_);
        if (n > 0) std::memcpy(buf.data(), ahead_.data() + from_, n);
        from_ += n;
        co_return n;
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer) override { co_return Error("not written through"); }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

    // Bytes the client sent past the handshake, which belong to what follows it.
    std::vector<uint8_t> rest() const { return {ahead_.data() + from_, ahead_.data() + to_}; }

private:
    AsyncStream& inner_;
    // The longest message: a request with a domain of 255 bytes, or a greeting with 255 methods.
    std::array<uint8_t, 3 + 1 + 1 + 255 + 2> ahead_{};
    // The unread bytes are [from_, to_); equal values mean that nothing is held.
    size_t from_ = 0, to_ = 0;
};

// GCC 12's -Wfree-nonheap-object false positive: the vector of the bytes read ahead, copied out
// of the array and inlined here, is said to be freed at an offset into its block.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
// The client's stream as the handshake leaves it, with what it read ahead of the rest in front.
ProxyStream after_handshake(ProxyStream stream, const ReadAhead& ahead) {
    // `rest` is a copy, so the result does not depend on `ahead`, which dies with the handshake.
    // Example: a 10-byte request that arrives in one read with 4 bytes of payload leaves from_ =
    // 10 and to_ = 14, and those 4 bytes become the prefix.
    auto rest = ahead.rest();
    if (rest.empty()) return stream;
    return std::make_unique<PrefixedStream>(std::move(stream), std::move(rest));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Owns `stream`, so an early return drops the connection along with the coroutine. That is why
// refusals such as a failed login are written out before returning the error.
awaitable<Result<Socks5Request>> socks5_server_handshake(ProxyStream stream, SharedUsers users,
                                                         SocketAddr client_addr,
                                                         std::optional<SocketAddr> local_addr, net::LoginGate gate) {
    ReadAhead ahead(*stream);
    AsyncStream& s = ahead;
    auto& out = *stream;
    std::array<uint8_t, 2> greeting{};
    KV_CO_TRY(co_await read_field(s, asio::buffer(greeting)));
    if (greeting[0] != s5::kVersion) co_return Error("Not SOCKS5 protocol");
    std::vector<uint8_t> methods(greeting[1]);
    KV_CO_TRY(co_await read_field(s, asio::buffer(methods)));

    uint8_t method = s5::choose_method(methods, users != nullptr);
    std::array<uint8_t, 2> choice = {s5::kVersion, method};
    // Sent even when nothing is acceptable, so the client hears of the refusal before the
    // connection goes.
    KV_CO_TRY(co_await write_all(out, asio::buffer(choice)));
    if (method == s5::kNoAcceptable)
        co_return Error(users ? "No acceptable methods (auth required)" : "No acceptable methods");

    // A version byte, then name and password, each behind its own length byte; `len` serves for
    // both. The check dereferences `users`, so this branch relies on choose_method picking this
    // method only when told that users exist.
    if (method == s5::kMethodUserPass) {
        uint8_t version = 0;
        KV_CO_TRY(co_await read_field(s, asio::buffer(&version, 1)));
        if (version != s5::kAuthVersion) co_return Error("Unsupported auth version");
        uint8_t len = 0;
        KV_CO_TRY(co_await read_field(s, asio::buffer(&len, 1)));
        std::vector<uint8_t> name(len);
        KV_CO_TRY(co_await read_field(s, asio::buffer(name)));
        KV_CO_TRY(co_await read_field(s, asio::buffer(&len, 1)));
        std::vector<uint8_t> pass(len);
        KV_CO_TRY(co_await read_field(s, asio::buffer(pass)));
        std::string username = utf8_lossy(name), password = utf8_lossy(pass);
        // Named first: GCC 12 destroys a lambda built in an awaited call's arguments twice.
        std::function<bool()> check = [&] { return users_contain(*users, username, password); };
        // The lambda holds references to locals of this coroutine, which stay alive because it is
        // suspended here until the answer is in.
        bool ok = co_await net::check_login(gate, check);
        KV_CO_TRY(co_await write_all(out, asio::buffer(ok ? s5::kAuthOk : s5::kAuthFailed)));
        if (!ok) co_return Error("Authentication failed");
    }

    std::array<uint8_t, 3> request{};
    KV_CO_TRY(co_await read_field(s, asio::buffer(request)));
    if (request[0] != s5::kVersion) co_return Error("Malformed SOCKS5 request");
    uint8_t cmd = request[1];
    if (cmd == s5::kCmdConnect) {
        KV_CO_TRY_ASSIGN(TargetAddr target, co_await read_socks5_request_addr(s));
        if (is_arrival_address(target, local_addr)) {
            KV_CO_TRY(co_await write_all(out, asio::buffer(s5::kConnectNotAllowed)));
            co_return Error(std::string(kTargetIsThisProxy));
        }
        // Success is reported before a connection to the target is tried, as routing starts after
        // this function returns. A target that proves unreachable can then no longer be reported
        // with a SOCKS5 error code.
        KV_CO_TRY(co_await write_all(out, asio::buffer(s5::kConnectOk)));
        co_return Socks5Request(Socks5Connect{after_handshake(std::move(stream), ahead), std::move(target)});
    }
    if (cmd == s5::kCmdUdpAssociate) {
        // Where the client will send from, when it says so: only that source is then served.
        KV_CO_TRY_ASSIGN(TargetAddr announced, co_await read_socks5_request_addr(s));
        // Stays empty for a domain, for port 0 and for a wildcard address; such a client is bound
        // later by its first good datagram. The address is unmapped so that an IPv4 client written
        // in IPv6 form equals the sources seen in recv_from.
        std::optional<SocketAddr> named_source;
        if (const auto* a = announced.as_socket(); a && a->port != 0 && !unmapped(a->ip).is_unspecified())
            named_source = SocketAddr{unmapped(a->ip), a->port};
        KV_CO_TRY_ASSIGN(SharedUdpSocket udp, co_await bind_association_socket(local_addr));
        boost::system::error_code ec;
        // The bind asked for port 0, so the real port, which the client must send to, is read back
        // here.
        auto bound = udp->local_endpoint(ec);
        if (ec) co_return io_error(ec);
        KLOG_INFO(kLog, "Bound UDP socket for SOCKS5 ASSOCIATE at {}", SocketAddr::from(bound).to_string());
        auto reply = s5::udp_associate_reply(SocketAddr::from(bound));
        KV_CO_TRY(co_await write_all(out, asio::buffer(reply)));
        co_return Socks5Request(
            Socks5UdpAssociate{after_handshake(std::move(stream), ahead), std::move(udp), client_addr, named_source});
    }
    KV_CO_TRY(co_await write_all(out, asio::buffer(s5::kCommandNotSupported)));
    co_return Error(fmt::format("Unsupported command: {}", cmd));
}

// A named source fills `reply_addr_` from the start, so replies can go out before the first
// datagram and recv_from has nothing left to bind. The buffer is one byte longer than the largest
// accepted datagram: a receive that fills it gives away an oversized one.
Socks5UdpSession::Socks5UdpSession(SocketAddr client_addr, std::optional<SocketAddr> named_source,
                                   SharedUdpSocket socket)
    : client_ip_(unmapped(client_addr.ip)),
      socket_(std::move(socket)),
      reply_addr_(std::move(named_source)),
      recv_buf_(s5::kMaxDatagram + 1) {}

std::optional<SocketAddr> Socks5UdpSession::reply_addr() const {
    std::lock_guard lock(mutex_);
    return reply_addr_;
}

size_t Socks5UdpSession::foreign_datagrams() const {
    std::lock_guard lock(mutex_);
    return foreign_datagrams_;
}

// Loops until a datagram passes the filters in turn: client IP, bound source, size, decoding. One
// that fails is dropped without ending the session. Calls must not overlap, because they share
// `recv_buf_` and read and set `reply_addr_` under separate locks.
awaitable<Result<UdpPacket>> Socks5UdpSession::recv_from() {
    for (;;) {
        ip::udp::endpoint from;
        auto [ec, n] = co_await socket_->async_receive_from(asio::buffer(recv_buf_), from, kTuple);
        // The association dropped its serve loop: unwind like any cancelled task, reporting nothing.
        if (ec == asio::error::operation_aborted && co_await being_cancelled()) throw boost::system::system_error(ec);
        if (ec) co_return io_error(ec);
        if (unmapped(from.address()) != client_ip_) continue;
        SocketAddr source{unmapped(from.address()), from.port()};
        std::optional<SocketAddr> bound = reply_addr();
        // Address and port must both match: once port 5000 is bound, a datagram from port 5001 of
        // the same host is counted and dropped. Just the first is logged, so a flood of them
        // cannot fill the log.
        if (bound && *bound != source) {
            size_t seen = 0;
            {
                std::lock_guard lock(mutex_);
                seen = ++foreign_datagrams_;
            }
            if (seen == 1)
                KLOG_DEBUG(kLog, "UDP datagram from {} dropped: the association belongs to {}", source.to_string(),
                           bound->to_string());
            continue;
        }
        if (n > s5::kMaxDatagram) continue;  // truncated: never relay a part
        std::span<const uint8_t> datagram(recv_buf_.data(), n);
        auto decoded = s5::decode_udp_datagram(datagram);
        if (!decoded) continue;
        // Only a datagram the client could have meant binds the association: anyone else on its
        // address could send junk from another port first.
        if (!bound) {
            std::lock_guard lock(mutex_);
            reply_addr_ = source;
        }
        co_return UdpPacket{TargetAddr(SocketAddr::from(from)), std::move(decoded->addr),
                            make_payload(datagram.subspan(decoded->payload_offset))};
    }
}

// The header names `src`, the remote peer, while the datagram itself goes to the association's
// source. The returned size is the payload's alone, without the header.
awaitable<Result<size_t>> Socks5UdpSession::send_to(Payload payload, const TargetAddr& src, const TargetAddr&) {
    auto to = reply_addr();
    if (!to) co_return Error("No client UDP address known yet");
    auto datagram = s5::encode_udp_datagram(src, *payload);
    auto [ec, n] = co_await socket_->async_send_to(asio::buffer(datagram), to->udp(), kTuple);
    if (ec) co_return io_error(ec);
    co_return payload->size();
}

}  // namespace korvane::proxy
