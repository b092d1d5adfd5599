// The endpoints: one UDP socket each, its receive loop on a strand of its own, packets handed to
// the connection whose id they carry. A server's new connections run on the runtime's workers
// in turn; handshakes are tasks of their own, so a slow one never holds up the next.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy/codec/http_head.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
#include "proxy/quic_wrap/detail.hpp"
#include "utils/runtime.hpp"

namespace korvane::quic {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "korvane::utils::quic_wrap";
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kQueueCapacity = 200;
constexpr int kDrainBatch = 64;
}  // namespace

namespace detail {

std::optional<ngtcp2_version_cid> read_packet_head(const uint8_t* data, size_t len) {
    if (len == 0) return std::nullopt;
    // The fixed bit is not checked: both ends grease it (RFC 9287) once the peer allows that.
    if (data[0] & 0x80) {
        // Long header: flags, version, then each id behind its length byte.
        if (len < 7) return std::nullopt;
        uint32_t version = (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4];
        if (!ngtcp2_is_supported_version(version)) return std::nullopt;
        size_t dcidlen = data[5];
        if (dcidlen > NGTCP2_MAX_CIDLEN || len < 6 + dcidlen + 1) return std::nullopt;
        size_t scidlen = data[6 + dcidlen];
        if (scidlen > NGTCP2_MAX_CIDLEN || len < 7 + dcidlen + scidlen) return std::nullopt;
    } else if (len < kMinShortPacket) {
        return std::nullopt;
    }
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return std::nullopt;
    return vc;
}

Endpoint::Endpoint(udp::socket socket, std::shared_ptr<TlsContext> tls, TransportPlan plan)
    : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)), tls_(std::move(tls)), plan_(plan) {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
    local_ = socket_.local_endpoint(ec);
}

Endpoint::~Endpoint() = default;

void Endpoint::start() {
    asio::co_spawn(strand_, [self = shared_from_this()]() { return self->receive_loop(); }, LogTaskEnd{kLog, "QUIC endpoint"});
}

asio::awaitable<void> Endpoint::receive_loop() {
    std::vector<uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket_.is_open()) break;
            // An ICMP error of an earlier send: the socket itself goes on.
            continue;
        }
        dispatch_packet(buf.data(), n, from);
        // What has arrived meanwhile is taken at once, so acknowledgements go out in batches.
        for (int i = 0; i < kDrainBatch; ++i) {
            boost::system::error_code aec;
            if (socket_.available(aec) == 0 || aec) break;
            size_t m = socket_.receive_from(asio::buffer(buf), from, 0, aec);
            if (aec) break;
            dispatch_packet(buf.data(), m, from);
        }
    }
    on_closed();
}

void Endpoint::dispatch_packet(const uint8_t* data, size_t len, const udp::endpoint& from) {
    auto vc = read_packet_head(data, len);
    if (!vc) return;  // not ours: dropped without a word, as UDP noise must be
    std::shared_ptr<ConnCore> core;
    {
        std::lock_guard lock(mutex_);
        if (auto it = cids_.find(cid_key(vc->dcid, vc->dcidlen)); it != cids_.end()) core = it->second;
    }
    if (core) return deliver_packet(core, data, len, from);
    on_unknown_packet(data, len, from, *vc);
}

void Endpoint::send(const uint8_t* data, size_t len, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, len), to, 0, ec);
}

void Endpoint::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnCore>& core) {
    std::lock_guard lock(mutex_);
    cids_[cid_key(cid)] = core;
    live_.insert(core.get());
}

void Endpoint::remove_cid(const ngtcp2_cid& cid) {
    std::lock_guard lock(mutex_);
    cids_.erase(cid_key(cid));
}

size_t Endpoint::connection_count() {
    std::lock_guard lock(mutex_);
    return live_.size();
}

void Endpoint::connection_done(ConnCore* core, const std::vector<std::string>& cids) {
    bool close = false;
    std::vector<std::shared_ptr<ConnCore>> dropped;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        for (const auto& k : cids) {
            if (auto it = cids_.find(k); it != cids_.end()) {
                dropped.push_back(std::move(it->second));
                cids_.erase(it);
            }
        }
        live_.erase(core);
        close = stopped_ && live_.empty();
    }
    // The core may be releasing its last reference here: let it finish on the strand first.
    asio::post(strand_, [dropped = std::move(dropped)] {});
    if (close) close_socket();
}

void Endpoint::stop() {
    stopped_ = true;
    if (connection_count() == 0) close_socket();
}

void Endpoint::close_socket() {
    if (closing_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket_.close(ec);
    });
}

}  // namespace detail

using detail::ConnCore;

class ClientEndpoint final : public detail::Endpoint {
public:
    using Endpoint::Endpoint;
    asio::any_io_executor socket_executor() { return socket_.get_executor(); }

protected:
    void on_unknown_packet(const uint8_t*, size_t, const detail::udp::endpoint&, const ngtcp2_version_cid&) override {}
};

class ServerEndpoint final : public detail::Endpoint {
public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, QuicConnectionPtr)>;

    ServerEndpoint(detail::udp::socket socket, std::shared_ptr<detail::TlsContext> tls, TransportPlan plan)
        : Endpoint(std::move(socket), std::move(tls), plan), queue_(socket_.get_executor(), kQueueCapacity) {}

    Channel& queue() { return queue_; }

    void stop_accepting() {
        queue_.close();
        stop();
    }

protected:
    void on_unknown_packet(const uint8_t* data, size_t len, const detail::udp::endpoint& from,
                           const ngtcp2_version_cid&) override {
        if (stopped()) return;
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) return;
        asio::any_io_executor ex = Runtime::exists() ? asio::any_io_executor(Runtime::current().next_worker().get_executor())
                                                     : asio::any_io_executor(socket_.get_executor());
        auto self = std::static_pointer_cast<ServerEndpoint>(shared_from_this());
        auto core = detail::start_server_connection(self, ex, hd, from);
        if (!core) {
            KLOG_ERROR(kLog, "incoming quit: {}", core.error().one_line());
            return;
        }
        detail::deliver_packet(*core, data, len, from);
        asio::co_spawn(detail::core_executor(**core), incoming_task(self, *core), LogTaskEnd{kLog, "QUIC incoming"});
    }

    void on_closed() override {
        if (!stopped()) KLOG_ERROR(kLog, "quic server endpoint quit");
        queue_.close();
    }

private:
    // One attempt: its handshake, then a place in the queue (waiting while the queue is full).
    static asio::awaitable<void> incoming_task(std::shared_ptr<ServerEndpoint> self, std::shared_ptr<ConnCore> core) {
        auto r = co_await detail::wait_handshake(core);
        if (!r) {
            KLOG_ERROR(kLog, "incoming quit: {}", r.error().one_line());
            detail::close_core(core, 0, "");
            co_return;
        }
        if (self->tls()->jls && !detail::core_jls_passed(*core)) {
            // The inbound trusts every JLS connection it is handed: one that did not pass never reaches it.
            KLOG_ERROR(kLog, "incoming quit: {}", kJlsRefused);
            detail::close_core(core, 0, "");
            co_return;
        }
        auto conn = detail::make_connection_handle(core);
        auto [ec] = co_await self->queue_.async_send(boost::system::error_code{}, conn, asio::as_tuple(asio::use_awaitable));
        (void)ec;  // a closed queue: the handle goes, and with it the connection
    }

    Channel queue_;
};

// ---- client -----------------------------------------------------------------------------------

Result<std::shared_ptr<QuicClient>> QuicClient::create(detail::udp::socket socket, QuicClientOptions options) {
    auto tls = detail::make_client_tls(options);
    if (!tls) return std::move(tls).error();
    boost::system::error_code ec;
    if (!socket.is_open()) return Error("Failed to create QUIC endpoint", {"socket is not open"});
    auto local = socket.local_endpoint(ec);
    if (ec) return Error("Failed to create QUIC endpoint", {Error::from_code(ec).message()});
    if (local.port() == 0) {
        // An unbound socket gets its port now: every packet of the connection must leave from it.
        socket.bind(detail::udp::endpoint(local.address(), 0), ec);
        if (ec) return Error("Failed to create QUIC endpoint", {Error::from_code(ec).message()});
    }
    auto client = std::shared_ptr<QuicClient>(new QuicClient());
    client->server_name_ = (*tls)->server_name;
    client->jls_ = options.jls;
    client->endpoint_ = std::make_shared<ClientEndpoint>(std::move(socket), std::move(tls).value(),
                                                         transport_plan(options.settings, EndpointSide::client));
    client->endpoint_->start();
    return client;
}

QuicClient::~QuicClient() {
    if (endpoint_) endpoint_->stop();
}

detail::udp::endpoint QuicClient::local_address() const { return endpoint_->local_address(); }

asio::awaitable<Result<QuicConnectionPtr>> QuicClient::connect(detail::udp::endpoint server) {
    auto core = detail::start_client_connection(endpoint_, endpoint_->socket_executor(), server);
    if (!core) co_return std::move(core).error();
    auto r = co_await detail::wait_handshake(*core);
    if (!r) {
        detail::close_core(*core, 0, "");
        co_return std::move(r).error();
    }
    KLOG_INFO(kLog, "1-rtt quic connection established");
    auto conn = detail::make_connection_handle(*core);
    if (jls_ && !conn->jls_authenticated()) {
        conn->close(0, "");
        co_return Error(std::string(kJlsRefused));
    }
    co_return conn;
}

// ---- server -----------------------------------------------------------------------------------

struct ServerArgs {
    std::string listen;
    proxy::InboundTlsOptions tls;
    QuicSettings settings;
};

// The arguments travel in one heap block: GCC 12 destroys by-value coroutine parameters built
// from braces twice.
asio::awaitable<Result<std::unique_ptr<QuicServer>>> QuicServer::create(std::string listen, proxy::InboundTlsOptions tls,
                                                                         QuicSettings settings) {
    return create_from(std::make_unique<ServerArgs>(ServerArgs{std::move(listen), std::move(tls), std::move(settings)}));
}

asio::awaitable<Result<std::unique_ptr<QuicServer>>> QuicServer::create_from(std::unique_ptr<ServerArgs> args) {
    const auto& settings = args->settings;
    auto ctx = detail::make_server_tls(args->tls);
    if (!ctx) co_return std::move(ctx).error();
    auto addr = proxy::codec::parse_socket_literal(args->listen);
    if (!addr) co_return Error("invalid socket address syntax");
    auto ex = co_await asio::this_coro::executor;
    detail::udp::socket socket(ex);
    boost::system::error_code ec;
    auto local = addr->udp();
    socket.open(local.protocol(), ec);
    if (!ec && local.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(local, ec);
    if (ec) co_return Error::from_code(ec);
    auto server = std::unique_ptr<QuicServer>(new QuicServer());
    server->endpoint_ = std::make_shared<ServerEndpoint>(std::move(socket), std::move(ctx).value(),
                                                         transport_plan(settings, EndpointSide::server));
    server->endpoint_->start();
    co_return server;
}

QuicServer::~QuicServer() {
    if (endpoint_) endpoint_->stop_accepting();
}

detail::udp::endpoint QuicServer::local_address() const { return endpoint_->local_address(); }

asio::awaitable<Result<QuicConnectionPtr>> QuicServer::accept() {
    auto [ec, conn] = co_await endpoint_->queue().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(std::string(kListenerClosed));
    co_return conn;
}

}  // namespace korvane::quic
