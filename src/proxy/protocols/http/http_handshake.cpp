/*
 * Reads one proxy request head from a client, checks the login where users are set, and works out
 * the target asked for. A CONNECT is answered here and yields the bytes that came behind its head;
 * any other method yields the request rewritten for forwarding, along with the state of its body.
 * Both paths refuse a target that is the address the client arrived at. The login comes before any
 * target parsing, so a client that fails it gets the same answer whatever it asked for.
 */
#include "proxy/protocols/http/http_inbound.hpp"

#include "proxy/own_listeners.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr std::string_view kLog = "korvane::proxy::inbound::http";
constexpr size_t kInitialHeadBuffer = 2048;

// A missing header gives none, while one that is not valid UTF-8 gives an empty text, so the
// caller still sees it as present.
std::optional<std::string_view> header_text(const codec::HttpHead& head, std::string_view name) {
    const auto* h = codec::find_header(head, name);
    if (!h) return std::nullopt;
    if (utf8_error(h->value)) return std::string_view();
    return h->value;
}

Error self_target_error() { return Error(fmt::format("Invalid HTTP request: {}", kTargetIsThisProxy)); }
}  // namespace

awaitable<Result<std::optional<HttpHandshakeResult>>> http_proxy_handshake(ProxyStream stream, SharedUsers users,
                                                                         net::LoginGate gate,
                                                                         std::optional<SocketAddr> arrived_at) {
    std::vector<uint8_t> buf(kInitialHeadBuffer);
    size_t filled = 0;
    codec::HttpHeadParser parser;
    codec::HeadParse parsed;
    for (;;) {
        // A full buffer has to grow before the read: reading into no space could give 0, which the
        // check below takes for the client's end. Sizes double from 2048 up to kMaxHttpHead.
        if (filled == buf.size()) {
            if (buf.size() >= kMaxHttpHead) co_return Error("Request head too large");
            buf.resize(std::min(buf.size() * 2, kMaxHttpHead));
        }
        KV_CO_TRY_ASSIGN(size_t n, co_await stream->read_some(asio::buffer(buf.data() + filled, buf.size() - filled)));
        // A head cut off partway ends like this too, with no result and no error.
        if (n == 0) co_return std::optional<HttpHandshakeResult>{};
        filled += n;
        parsed = parser.feed(std::span(buf.data(), filled));
        if (parsed.status == codec::HeadStatus::Complete) break;
        if (parsed.status == codec::HeadStatus::Malformed)
            co_return Error(fmt::format("Invalid HTTP request: {}", parsed.error));
    }
    // Drops the unfilled tail, so that buf.end() is the end of what was received. Shrinking moves
    // no storage, so anything in `head` that points into the buffer stays valid.
    buf.resize(filled);
    const auto& head = parsed.head;

    if (users) {
        auto login = codec::basic_credentials(header_text(head, "Proxy-Authorization"));
        // A request without credentials is the usual first ask for the 407: no guess to slow.
        bool passed = false;
        if (login) {
            // Named first: GCC 12 destroys a lambda built in an awaited call's arguments twice.
            std::function<bool()> check = [&] { return users_contain(*users, login->username, login->password); };
            passed = co_await net::check_login(gate, check);
        }
        if (!passed) {
            KV_CO_TRY(co_await write_all(*stream, asio::buffer(kHttpAuthRequired)));
            co_return Error("Authentication failed");
        }
    }

    if (head.method == "CONNECT") {
        KV_CO_TRY_ASSIGN(TargetAddr target, codec::parse_connect_target(head.path));
        if (is_arrival_address(target, arrived_at)) co_return self_target_error();
        // Sent before the caller has the target, so a later failure to connect can no longer be
        // told as an HTTP status.
        KV_CO_TRY(co_await write_all(*stream, asio::buffer(kHttpTunnelEstablished)));
        std::vector<uint8_t> early(buf.begin() + static_cast<std::ptrdiff_t>(head.length), buf.end());
        if (!early.empty()) KLOG_DEBUG(kLog, "HTTP CONNECT had {} bytes of early data", early.size());
        co_return HttpHandshakeResult{std::move(stream), std::move(target), std::move(early), std::nullopt};
    }

    TargetAddr target;
    if (head.path.starts_with("http://") || head.path.starts_with("https://")) {
        target = codec::parse_absolute_uri_target(head.path);
    } else if (auto host = header_text(head, "Host")) {
        target = codec::parse_host_target(*host);
    } else {
        co_return Error("No Host header or absolute URI");
    }
    // A page's <img src=http://127.0.0.1:PORT/> sent to this very listener.
    if (is_arrival_address(target, arrived_at)) co_return self_target_error();
    auto body = codec::RequestBodyEnd::of(head);
    if (!body) co_return Error(fmt::format("Invalid HTTP request: {}", body.error().message()));
    // Bytes after this request's end (a pipelined request) are for no origin of this connection.
    auto took = body->take(std::span(buf).subspan(head.length));
    if (!took) co_return Error(fmt::format("Invalid HTTP request: {}", took.error().message()));
    // With a 200-byte head and 300 bytes behind it, 100 of them the body's, the buffer is cut to
    // 300.
    buf.resize(head.length + *took);
    auto replay = codec::forwarded_request(buf, head);
    co_return HttpHandshakeResult{std::move(stream), std::move(target), std::move(replay), *body};
}

}  // namespace korvane::proxy
