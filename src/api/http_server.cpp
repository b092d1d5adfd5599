/*
 * Accepts TCP connections and serves HTTP on each in its own coroutine, with helpers that turn
 * requests into typed input and answers. serve_http gets a place in the OpenConnections table for
 * a new socket, then spawns serve_connection, which loops over reading a request, calling the
 * Service and writing its answer. RouteTable, cors_layer and the password check are pieces from
 * which such a Service can be built; the extract functions yield parsed input or a ready refusal.
 * The table is shared between strands under a mutex, while a stream stays on its own strand. A
 * connection must be marked at work before its request is served.
 */
#include "api/http_server.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "net/accept_policy.hpp"
#include "utils/constant_time_equal.hpp"
#include "utils/ip_unmapped.hpp"
#include "utils/log.hpp"
#include "utils/unsigned_decimal.hpp"

namespace korvane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// The order matters: cors_layer puts the first three on ordinary answers and all four on the
// answer to OPTIONS, so max-age has to stay last.
constexpr std::string_view kCorsHeaders[][2] = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "GET, PUT, DELETE, POST, OPTIONS"},
    {"access-control-allow-headers", "Content-Type, Authorization"},
    {"access-control-max-age", "86400"},
};

// The unsigned char parameter makes bytes from 0x80 up compare as large values and fail. An empty
// string passes.
bool visible_ascii_or_tab(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Parameters after the first ";" are ignored and case does not count: "Application/Problem+JSON;
// charset=utf-8" is cut to "Application/Problem+JSON", lowered, and accepted for its "+json"
// ending.
bool is_json_media_type(std::string_view value) {
    if (!visible_ascii_or_tab(value)) return false;
    // Only blanks and tabs can surround it: the value is visible ASCII or tabs.
    std::string_view essence = trim_ascii_space(value.substr(0, value.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return false;
    auto token = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](unsigned char c) {
            return std::isalnum(c) || std::string_view("!#$&-^_.+").find(static_cast<char>(c)) != std::string_view::npos;
        });
    };
    std::string type = ascii_lower(essence.substr(0, slash));
    std::string subtype = ascii_lower(essence.substr(slash + 1));
    if (!token(type) || !token(subtype)) return false;
    if (type != "application") return false;
    // The size test refuses a bare "+json", which has nothing before the suffix.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// Gives -1 for anything but a hex digit, so percent_decode tests both digits before it does
// arithmetic with them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Beast wants the body framed by content-length even when HEAD drops it.
HttpResponse finish(HttpResponse res, unsigned version, bool keep_alive) {
    res.version(version);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// An unread body at close would reset the connection and could destroy the answer before the
// client reads it: take what the client still sends, for a short while.
constexpr auto kDrainTime = std::chrono::seconds(2);
// What the wait for a request's first bytes may take in at once.
constexpr size_t kFirstRead = 4096;

// The deadline is set once, before the loop, so it bounds the whole drain and not each read. The
// byte count is a second bound, for a client that sends fast; either one, or any read error, ends
// it.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
    stream.expires_after(kDrainTime);
    std::vector<char> sink(64 * 1024);
    size_t taken = 0;
    while (taken < 2 * kBodyLimit) {
        boost::system::error_code ec;
        taken += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
}

// The server's open connections in the order they came, each marked whether it is at work (a
// complete request in hand, its answer being made or written) or may be closed to make room.
class OpenConnections {
public:
    // Owned jointly by the table, the connection's task and a posted close, so it outlives
    // whichever lets go first. Its fields fall under two different guards, the strand and the
    // mutex, as marked below.
    struct Place {
        asio::any_io_executor strand;
        // Who holds it (net::LoginPeer::key: the address, and on loopback the account).
        std::string peer;
        // Set and read on `strand` only, while the connection's task holds its stream.
        beast::tcp_stream* stream = nullptr;
        // Under the table's mutex.
        bool at_work = false;
        // Also means "no longer in open_": `at` may be used only while this is false.
        bool closed_for_room = false;
        // Lets the place be erased without a search. A list keeps this iterator valid while other
        // places come and go.
        std::list<std::shared_ptr<Place>>::iterator at;
    };
    using PlacePtr = std::shared_ptr<Place>;

    // A place for a new connection of `peer`; at `cap` a connection not at work is closed for it,
    // the oldest of the peer that holds the most, and `made_room` says so. None when every
    // connection is at work. So one account that opens connections as fast as it can only ever
    // closes its own, never the few of the owner.
    PlacePtr admit(asio::any_io_executor strand, std::string peer, size_t cap, bool& made_room) {
        std::lock_guard lock(mutex_);
        made_room = false;
        if (open_.size() >= cap) {
            // The keys are views of the places' own `peer` strings, which stay put because the
            // lock is held and open_ keeps the places alive. Connections at work count towards a
            // peer's total although they cannot be closed.
            std::map<std::string_view, size_t> held;
            for (const auto& p : open_) ++held[p->peer];
            PlacePtr victim;
            size_t most = 0;
            for (const auto& p : open_) {
                if (p->at_work) continue;
                size_t n = held[p->peer];
                // open_ runs from oldest to newest and the comparison is strict, so the oldest
                // wins among equals. With connections A, B, B, B and the first B at work, A is
                // taken with 1, the second B replaces it with 3, and the third B, also 3, does
                // not.
                if (!victim || n > most) {
                    victim = p;
                    most = n;
                }
            }
            if (!victim) return nullptr;
            // The flag is set under the same lock as the erase, so the victim's later leave() does
            // not erase an iterator that is already gone, and its start_work() fails even if a
            // request was read before the close ran.
            victim->closed_for_room = true;
            open_.erase(victim->at);
            made_room = true;
            // The stream belongs to the victim's strand, so the close is posted there. By the time
            // it runs the task may have ended, which the null test covers; the captured pointer
            // keeps the place itself alive.
            asio::post(victim->strand, [victim] {
                if (victim->stream) victim->stream->close();
            });
        }
        auto place = std::make_shared<Place>();
        place->strand = std::move(strand);
        place->peer = std::move(peer);
        open_.push_back(place);
        // Must follow the push_back, since the iterator exists only once the place is in the list.
        place->at = std::prev(open_.end());
        return place;
    }

    // False once the connection was closed to make room: its request is not served.
    bool start_work(Place& p) {
        // Checking the flag and setting at_work under one lock settles the race with admit():
        // either the connection is chosen for closing or its request is served, not both.
        std::lock_guard lock(mutex_);
        if (p.closed_for_room) return false;
        p.at_work = true;
        return true;
    }
    void end_work(Place& p) {
        std::lock_guard lock(mutex_);
        p.at_work = false;
    }
    void leave(Place& p) {
        std::lock_guard lock(mutex_);
        // A place closed for room was already erased by admit(). Setting the flag afterwards makes
        // a second call harmless to the list.
        if (!p.closed_for_room) open_.erase(p.at);
        p.closed_for_room = true;
    }

private:
    std::mutex mutex_;
    std::list<PlacePtr> open_;
};
using OpenConnectionsPtr = std::shared_ptr<OpenConnections>;

// A connection's hold on its place, given back when its task ends.
class ConnectionPlace {
public:
    ConnectionPlace(OpenConnectionsPtr table, OpenConnections::PlacePtr place)
        : table_(std::move(table)), place_(std::move(place)) {}
    // A moved-from object has a null place_ and gives nothing back. Clearing `stream` makes a
    // close that is posted but not yet run do nothing, instead of reaching a stream that is gone.
    ~ConnectionPlace() {
        if (!place_) return;
        place_->stream = nullptr;
        table_->leave(*place_);
    }
    ConnectionPlace(ConnectionPlace&&) = default;
    // Assigning over a hold would drop its old place without calling leave(), so only construction
    // can move one.
    ConnectionPlace& operator=(ConnectionPlace&&) = delete;

    OpenConnections& table() const { return *table_; }
    OpenConnections::Place& place() const { return *place_; }

private:
    OpenConnectionsPtr table_;
    OpenConnections::PlacePtr place_;
};

// Whom a login on this connection is from; found once, at its first login.
net::LoginPeer peer_of(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    auto local = stream.socket().local_endpoint(ec);
    if (ec) return net::LoginPeer{remote.address(), std::nullopt};
    return net::login_peer(remote, local);
}

// Takes the stream and the hold by value, so the coroutine frame owns both and every co_return or
// exception gives the place back. `limits` and `service` are copies too, independent of the accept
// loop.
asio::awaitable<void> serve_connection(beast::tcp_stream stream, Service service, HttpLimits limits,
                                       ConnectionPlace hold) {
    // From here on admit() can close this connection. The address stays good because the parameter
    // lives in the coroutine frame until the task ends.
    hold.place().stream = &stream;
    std::optional<net::LoginPeer> login_peer;
    beast::flat_buffer buffer;
    asio::ip::address peer;
    {
        boost::system::error_code ec;
        auto remote = stream.socket().remote_endpoint(ec);
        if (!ec) peer = unmapped(remote.address());
    }
    for (;;) {
        boost::system::error_code ec;
        // A client may send its next request before the last is answered. Those bytes are then
        // already in the buffer, and waiting for more could hang on a request that is complete.
        if (buffer.size() == 0) {
            // Idle until the client begins a request; the request's own deadlines start then.
            stream.expires_after(limits.idle_timeout);
            size_t n = co_await stream.async_read_some(buffer.prepare(kFirstRead),
                                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            buffer.commit(n);
        }
        // Both deadlines count from this one moment, so a client that sends a byte now and then
        // cannot push them back. The smaller of the two bounds the header; after it, the body has
        // what is left of request_timeout.
        auto begun = std::chrono::steady_clock::now();
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        stream.expires_at(begun + std::min(limits.head_timeout, limits.request_timeout));
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            stream.expires_at(begun + limits.request_timeout);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        HttpRequest req;
        req.peer = peer;
        // A body that is too large still goes to the service, which can answer it with its own
        // refusal. Other errors, such as a malformed header, a timeout or the client's close, end
        // the connection without an answer.
        if (ec == http::error::body_limit) {
            req.body_over_limit = true;
        } else if (ec) {
            co_return;
        }
        if (!hold.table().start_work(hold.place())) co_return;
        req.msg = parser.release();
        unsigned version = req.msg.version();
        // After an oversized body the rest of it is still in the stream, where the start of
        // another request could not be told from it, so the connection has to end.
        bool keep_alive = req.msg.keep_alive() && !req.body_over_limit;
        bool head = req.msg.method() == http::verb::head;
        // The read deadline is lifted, so neither the wait for a login turn nor the service's own
        // work counts against it. A new one is set for the write.
        stream.expires_never();
        std::optional<net::LoginTurn> login;
        bool refused = false;
        // A turn is taken only for a request that carries an Authorization header; others do not
        // wait, even when they are then answered with 401.
        if (limits.login_throttle && req.msg.find(http::field::authorization) != req.msg.end()) {
            if (!login_peer) login_peer = peer_of(stream);
            login = co_await limits.login_throttle->turn(*login_peer);
            refused = !login;
        }
        // Too many of the peer's attempts wait already: this one is not checked.
        HttpResponse answer = status_response(http::status::too_many_requests);
        if (!refused) answer = co_await service(req);
        if (login && answer.result() == http::status::unauthorized) login->failed();
        // The turn is dropped before the answer is written, so a client that is slow to take its
        // answer does not hold it meanwhile.
        login.reset();
        HttpResponse res = finish(std::move(answer), version, keep_alive);
        if (head) {
            // The length of the body a GET would have carried, without the body.
            auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        stream.expires_after(limits.request_timeout);
        http::response_serializer<http::string_body> sr(res);
        if (head) {
            co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
        if (!keep_alive) {
            boost::system::error_code ignored;
            // The client sees the end of the answer at once, while the receiving side stays open
            // for drain().
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            if (req.body_over_limit) co_await drain(stream);
            co_return;
        }
        // Until the next complete request this connection may again be closed to make room, also
        // while that request is still being read.
        hold.table().end_work(hold.place());
    }
}

// Connections run on the whole io_context of the listener, each on a strand of its own: a strand
// of the io_context's own executor fits in an executor handle without a heap block.
asio::any_io_executor connection_executor(tcp::acceptor& acceptor) {
    const auto& ex = acceptor.get_executor();
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(io->context());
    // The listener's own strand is unwrapped first: a strand built on top of it would run all
    // connections one at a time.
    if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
        return asio::make_strand(strand->get_inner_executor().context());
    return asio::make_strand(ex);
}

// Thrown from the parser's callback at the first level too deep, so nothing under it is built.
struct JsonTooDeep {};

// The host and port of a Host value or of an origin's authority. `ip` is set for an IP literal
// (IPv6 in brackets); `host` is lower case, brackets kept.
struct Authority {
    std::string host;
    std::optional<asio::ip::address> ip;
    std::optional<uint16_t> port;
};

// None when the text is not a host with an optional port. "LocalHost:8080" gives host "localhost"
// and port 8080; "localhost:" is refused for its empty port. No default port is filled in, as that
// depends on the scheme.
std::optional<Authority> parse_authority(std::string_view text) {
    Authority out;
    std::string_view host = text;
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The bracket is kept in `host`, so that it compares equal between a Host value and an
        // origin. The address parser gets the text without the brackets.
        host = text.substr(0, close + 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
        boost::system::error_code ec;
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        out.ip = unmapped(asio::ip::address(v6));
    } else {
        // The first colon splits, so an IPv6 address without brackets does not pass: what follows
        // its first colon is no plain number, or the host before it is empty.
        auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        boost::system::error_code ec;
        auto v4 = asio::ip::make_address_v4(std::string(host), ec);
        // A failure here is no refusal: the text is then a name, and `ip` stays unset.
        if (!ec) out.ip = asio::ip::address(v4);
    }
    if (host.empty()) return std::nullopt;
    if (port) {
        uint16_t value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // from_chars stops at the first character that is no digit, so the end must be compared
        // too: "80x" would otherwise read as 80. "70000" does not fit in 16 bits and is refused as
        // out of range.
        if (port->empty() || ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
        out.port = value;
    }
    out.host = ascii_lower(host);
    return out;
}

struct Origin {
    Authority authority;
    uint16_t port;  // the scheme's default when the origin names none
};

// "http://host[:port]" or "https://host[:port]"; anything else ("null", other schemes) is none.
std::optional<Origin> parse_origin(std::string_view text) {
    // The lowered copy serves only to match the scheme; `rest` is cut from the text itself, and
    // parse_authority lowers the host.
    std::string lower = ascii_lower(text);
    uint16_t default_port = 0;
    std::string_view rest;
    if (lower.starts_with("http://")) {
        default_port = 80;
        rest = text.substr(7);
    } else if (lower.starts_with("https://")) {
        default_port = 443;
        rest = text.substr(8);
    } else {
        return std::nullopt;
    }
    // An origin has no path, query, fragment or user name, so even a single trailing slash refuses
    // it.
    if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    auto authority = parse_authority(rest);
    if (!authority) return std::nullopt;
    uint16_t port = authority->port.value_or(default_port);
    return Origin{std::move(*authority), port};
}

bool is_loopback(const Authority& a) {
    if (a.ip) return a.ip->is_loopback();
    return a.host == "localhost";
}

// The view points into `headers` and must not outlive them. `repeated` is only ever set, so one
// flag can gather the result of several calls.
std::optional<std::string_view> only_value(const http::fields& headers, http::field name, bool& repeated) {
    auto [first, last] = headers.equal_range(name);
    if (first == last) return std::nullopt;
    if (std::next(first) != last) repeated = true;
    return trim_ascii_space(first->value());
}

}  // namespace

// The version given here is provisional: finish() replaces it with the request's and frames the
// body. The same holds for the two builders below.
HttpResponse status_response(http::status status) {
    HttpResponse res(status, 11);
    return res;
}

// Strings in `body` must be valid UTF-8, because dump() throws on others.
HttpResponse json_response(const nlohmann::ordered_json& body, http::status status) {
    HttpResponse res(status, 11);
    res.set(http::field::content_type, "application/json");
    res.body() = body.dump();
    return res;
}

HttpResponse text_response(http::status status, std::string body) {
    HttpResponse res(status, 11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

// Calls for one path add up. If a path gets the same method twice, the handler added first is the
// one that runs.
RouteTable& RouteTable::add(http::verb method, std::string path, Service handler) {
    routes_[std::move(path)].emplace_back(method, std::move(handler));
    return *this;
}

RouteTable& RouteTable::fallback(Service handler) {
    fallback_ = std::move(handler);
    return *this;
}

// Prefixes keep the order in which they were first added, and dispatch() takes the first that
// fits. With "/a/" and then "/a/b", the path "/a/bc" goes to "/a/".
RouteTable& RouteTable::add_segment(http::verb method, std::string prefix, Service handler) {
    for (auto& [p, methods] : segment_routes_) {
        if (p == prefix) {
            methods.emplace_back(method, std::move(handler));
            return *this;
        }
    }
    segment_routes_.emplace_back(std::move(prefix), Methods{{method, std::move(handler)}});
    return *this;
}

// An exact path wins over a prefix, and a prefix over the fallback. Once a path has matched, a
// wrong method ends in 405 and does not go on to the next candidate. The path is compared as sent,
// without percent-decoding.
asio::awaitable<HttpResponse> RouteTable::dispatch(const HttpRequest& req) const {
    std::string_view target = req.msg.target();
    std::string_view path = target.substr(0, target.find('?'));
    auto it = routes_.find(path);
    if (it != routes_.end()) co_return co_await dispatch_methods(it->second, req);
    for (const auto& [prefix, methods] : segment_routes_) {
        // Exactly one non-empty segment must follow: the prefix "/items/" takes "/items/42" but
        // neither "/items/" nor "/items/42/x".
        if (path.size() > prefix.size() && path.starts_with(prefix) &&
            path.find('/', prefix.size()) == std::string_view::npos)
            co_return co_await dispatch_methods(methods, req);
    }
    if (fallback_) co_return co_await fallback_(req);
    co_return status_response(http::status::not_found);
}

asio::awaitable<HttpResponse> RouteTable::dispatch_methods(const Methods& methods, const HttpRequest& req) {
    http::verb method = req.msg.method();
    // HEAD runs the GET handler, which still sees HEAD in the request; serve_connection drops the
    // body afterwards. A handler registered for HEAD itself is therefore not reached.
    if (method == http::verb::head) method = http::verb::get;
    for (const auto& [verb, handler] : methods) {
        if (verb == method) co_return co_await handler(req);
    }
    std::string allow;
    for (const auto& [verb, handler] : methods) {
        if (!allow.empty()) allow += ",";
        allow += std::string(http::to_string(verb));
        // HEAD is listed wherever GET is, to match the mapping above: handlers for GET and POST
        // give "GET,HEAD,POST".
        if (verb == http::verb::get) allow += ",HEAD";
    }
    HttpResponse res = status_response(http::status::method_not_allowed);
    res.set(http::field::allow, allow);
    co_return res;
}

// No status means the request may go on, which is also the result when no password is set. The
// header may hold the bare password or "Bearer " and the password, with the scheme's case as
// written here.
std::optional<http::status> check_api_password(const http::fields& headers, std::string_view password) {
    if (password.empty()) return std::nullopt;
    auto it = headers.find(http::field::authorization);
    if (it == headers.end()) return http::status::unauthorized;
    std::string_view value = it->value();
    if (!visible_ascii_or_tab(value)) return http::status::unauthorized;
    std::string bearer = "Bearer ";
    bearer += password;
    // Both forms are always compared, so the answer time does not tell which one was tried.
    bool plain = constant_time_equal(value, password);
    bool with_scheme = constant_time_equal(value, bearer);
    if (plain | with_scheme) return std::nullopt;
    return http::status::unauthorized;
}

// True means refuse. The tests run in order: the Host, then the Origin, then Sec-Fetch-Site. A
// client that sends none of the three, as many programs other than browsers do, passes.
bool from_foreign_site(const http::fields& headers) {
    // A header a browser sends once, given twice, is no browser's: it is not taken at either value.
    bool repeated = false;
    auto host_text = only_value(headers, http::field::host, repeated);
    auto origin_text = only_value(headers, http::field::origin, repeated);
    auto fetch_site = only_value(headers, http::field::sec_fetch_site, repeated);
    if (repeated) return true;

    std::optional<Authority> host;
    if (host_text && !host_text->empty()) {
        host = parse_authority(*host_text);
        if (!host) return true;
        // A page whose own name resolves to this machine sends that name as Host, and its Origin
        // would match it. Accepting only IP literals and "localhost" stops this before the two are
        // compared.
        if (!host->ip && host->host != "localhost") return true;
    }
    std::optional<Origin> origin;
    if (origin_text) {
        origin = parse_origin(*origin_text);
        if (!origin) return true;
        // Returns before the Sec-Fetch-Site test on purpose of order: a page served on another
        // loopback port is reported as same-site or cross-site and would be refused there.
        if (is_loopback(origin->authority)) return false;
    }
    // Covers requests for which a browser sends no Origin. "same-origin" and "none" go on to the
    // next test.
    if (fetch_site) {
        std::string site = ascii_lower(*fetch_site);
        if (site == "cross-site" || site == "same-site") return true;
    }
    if (origin) {
        // This server speaks plain HTTP: a Host without a port was addressed at 80.
        bool own = host && origin->authority.host == host->host && origin->port == host->port.value_or(80);
        if (!own) return true;
    }
    return false;
}

// With a password set, the foreign-site test is skipped and the credential has to decide. The test
// comes before OPTIONS, so a foreign preflight gets 403 without CORS headers.
asio::awaitable<HttpResponse> cors_layer(const HttpRequest& req, const Service& inner, std::string_view password) {
    if (password.empty() && from_foreign_site(req.msg)) co_return status_response(http::status::forbidden);
    // A browser's preflight carries no Authorization, so it is answered here and does not reach
    // `inner`.
    if (req.msg.method() == http::verb::options) {
        HttpResponse res = status_response(http::status::no_content);
        for (const auto& [name, value] : kCorsHeaders) res.insert(name, value);
        co_return res;
    }
    HttpResponse res = co_await inner(req);
    for (size_t i = 0; i < 3; ++i) res.set(kCorsHeaders[i][0], kCorsHeaders[i][1]);
    co_return res;
}

// The media type is checked before the size, so a request wrong in both gets 415 and not 413.
std::variant<JsonBody, HttpResponse> extract_json_body(const HttpRequest& req) {
    auto ct = req.msg.find(http::field::content_type);
    if (ct == req.msg.end() || !is_json_media_type(ct->value()))
        return text_response(http::status::unsupported_media_type,
                             "Expected request with `Content-Type: application/json`");
    if (req.body_over_limit)
        return text_response(http::status::payload_too_large,
                             "Failed to buffer the request body: length limit exceeded");

    // The generic reader keeps the last of two equal keys; the record readers refuse them.
    JsonBody out;
    // One set of names per open object, innermost last. {"a":{"b":1},"b":2} has no duplicate
    // because the two "b" fall in different sets; {"a":1,"a":2} fails the second insert and
    // records "a".
    std::vector<std::set<std::string>> open_objects;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        // `depth` counts the levels already open around the one starting.
        if ((event == E::object_start || event == E::array_start) && static_cast<size_t>(depth) >= kJsonDepthLimit)
            throw JsonTooDeep{};
        if (event == E::object_start) {
            open_objects.emplace_back();
        } else if (event == E::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == E::key && !open_objects.empty() && parsed.is_string()) {
            // Only the first duplicate is kept, and parsing goes on: the caller decides whether it
            // is an error.
            if (!open_objects.back().insert(parsed.get<std::string>()).second && !out.duplicate_key)
                out.duplicate_key = parsed.get<std::string>();
        }
        return true;
    };
    const std::string_view prefix = "Failed to parse the request body as JSON: ";
    try {
        out.value = nlohmann::json::parse(req.msg.body(), watch);
    } catch (const nlohmann::json::exception& e) {
        return text_response(http::status::bad_request, fmt::format("{}{}", prefix, e.what()));
    } catch (const JsonTooDeep&) {
        return text_response(http::status::bad_request,
                             fmt::format("{}nesting deeper than {} arrays or objects", prefix, kJsonDepthLimit));
    }
    return out;
}

// Nothing returned means `record` was read. Text that is not JSON gives 400, while JSON of the
// wrong shape gives 422.
std::optional<HttpResponse> extract_json_record(const HttpRequest& req, const config::RecordDesc& desc,
                                                void* record) {
    auto extracted = extract_json_body(req);
    if (auto* refusal = std::get_if<HttpResponse>(&extracted)) return std::move(*refusal);
    const auto& [body, duplicate] = std::get<JsonBody>(extracted);
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    // Has to be tested before the record is read, since `body` no longer shows that a key came
    // twice. It also counts duplicates in nested objects.
    if (duplicate)
        return text_response(http::status::unprocessable_entity,
                             prefix + fmt::format("duplicate field `{}`", *duplicate));
    config::Reader reader(body);
    if (!config::read_record(reader, body, desc, record)) {
        const auto& err = *reader.error();
        std::string text = err.text();
        // "struct X with 1 elements" reads as English with a singular.
        auto pos = text.find("with 1 elements");
        if (pos != std::string::npos) text.replace(pos, 15, "with 1 element");
        if (!err.path.empty() && err.path != ".") text = err.path + ": " + text;
        return text_response(http::status::unprocessable_entity, prefix + text);
    }
    return std::nullopt;
}

HttpResponse QueryParams::refusal(std::string_view detail) {
    return text_response(http::status::bad_request, fmt::format("Failed to deserialize query string: {}", detail));
}

// The key must be present, but its value may be empty.
std::optional<HttpResponse> QueryParams::require(std::string_view key, std::string& out) const {
    auto it = values.find(key);
    if (it == values.end()) return refusal(fmt::format("missing field `{}`", key));
    out = it->second;
    return std::nullopt;
}

std::optional<std::string> QueryParams::get(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// An absent key is no error and leaves `out` alone, so the caller's default stands. "tail=" is
// refused with "tail: cannot parse integer from empty string".
std::optional<HttpResponse> QueryParams::read_unsigned(std::string_view key, uint64_t& out) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    auto parsed = parse_unsigned_decimal(it->second);
    std::string_view why;
    switch (parsed.fault) {
        case DecimalFault::none: out = *parsed.value; return std::nullopt;
        case DecimalFault::empty:
        case DecimalFault::sign_only: why = "cannot parse integer from empty string"; break;
        case DecimalFault::invalid_digit: why = "invalid digit found in string"; break;
        case DecimalFault::too_large: why = "number too large to fit in target type"; break;
    }
    return refusal(fmt::format("{}: {}", key, why));
}

// "%41" becomes 4 * 16 + 1 = 65, "A". An incomplete or invalid escape such as "%4" or "%zz" stays
// as it is. The result can be any bytes, not only valid UTF-8.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            // Steps over both digits, so decoded text is not looked at again: "%2B" stays a plus
            // even when plus_is_space is set.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" remains part of its key or
// value. "a&b=1&&" gives an empty "a" and "b" = "1".
std::variant<QueryParams, HttpResponse> extract_query(const HttpRequest& req) {
    QueryParams q;
    std::string_view target = req.msg.target();
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return q;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
        // Keys are compared after decoding, so "a=1&%61=2" is refused as a duplicate `a`.
        if (!q.values.emplace(key, std::move(value)).second)
            return QueryParams::refusal(fmt::format("duplicate field `{}`", key));
    }
    return q;
}

// `acceptor` must outlive this coroutine, and the text behind `log_target` also the connection
// tasks, which keep only a view of it. Those tasks share ownership of the table and can go on
// after this loop returns.
asio::awaitable<void> serve_http(tcp::acceptor& acceptor, Service service, std::string_view log_target,
                                 HttpLimits limits) {
    auto open = std::make_shared<OpenConnections>();
    // Said once each time the cap is reached, not once per connection closed.
    bool cap_logged = false;
    for (;;) {
        auto socket = co_await net::accept_connection(acceptor, connection_executor(acceptor), log_target);
        if (!socket) {
            if (!socket.error().is(ErrorKind::cancelled))
                KLOG_ERROR(log_target, "accept error: {}", socket.error().one_line());
            co_return;
        }
        bool made_room = false;
        std::string peer;
        {
            boost::system::error_code ec;
            auto remote = socket->remote_endpoint(ec);
            auto local = socket->local_endpoint(ec);
            // When `ec` is set the key is empty, so such connections count as one holder in
            // admit().
            peer = ec ? std::string() : net::login_peer(remote, local).key();
        }
        // The socket's executor is the strand on which its task is spawned below. It has to be the
        // same one, as admit() posts the close there.
        auto place = open->admit(socket->get_executor(), std::move(peer), limits.max_connections, made_room);
        if (!place) {
            if (!cap_logged)
                KLOG_WARN(log_target, "{} connections open, all at work: closing new ones until some end",
                          limits.max_connections);
            cap_logged = true;
            boost::system::error_code ignored;
            socket->close(ignored);
            continue;
        }
        if (made_room && !cap_logged) {
            KLOG_WARN(log_target, "{} connections open: closing the oldest without a request of whoever holds most",
                      limits.max_connections);
            cap_logged = true;
        } else if (!made_room) {
            // Being admitted without closing another shows that the count was below the cap, so
            // the next time it is reached is logged again.
            cap_logged = false;
        }
        // Fetched before the socket is moved into the task's stream.
        auto ex = socket->get_executor();
        asio::co_spawn(ex, serve_connection(beast::tcp_stream(std::move(*socket)), service, limits,
                                                      ConnectionPlace(open, std::move(place))),
                       [log_target](std::exception_ptr failure) {
                           // An exception that escapes the service ends just that connection,
                           // without an answer, and is logged here; the accept loop goes on.
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               KLOG_ERROR(log_target, "connection task failed: {}", e.what());
                           } catch (...) {
                               KLOG_ERROR(log_target, "connection task failed");
                           }
                       });
    }
}

}  // namespace korvane::api
