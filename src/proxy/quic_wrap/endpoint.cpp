// The endpoints: one UDP socket each, its receive loop on a strand of its own, packets handed to
// the connection whose id they carry. A client's connections run on that strand, so a packet
// goes from the socket to its stream without a copy or a hop; a server's new connections run on
// the runtime's workers in turn, and get what one batch of receives brought in one hand-off.
// Handshakes are tasks of their own, so a slow one never holds up the next.

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "net/socket_helpers.hpp"
#include "platform/udp_batch.hpp"
#include "proxy/target_addr.hpp"
#include "utils/log.hpp"
#include "utils/log_budget.hpp"
#include "utils/log_task_end.hpp"
#include "proxy/quic_wrap/detail.hpp"
#include "utils/runtime.hpp"

namespace korvane::quic {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "korvane::utils::quic_wrap";
constexpr size_t kQueueCapacity = 200;
// Connections still in their handshake: beyond the first number a client must first prove its
// address with a Retry token, so that a flood of Initials from made-up addresses costs one
// stateless answer each; beyond the second no new one starts. Each holds tens of kilobytes.
constexpr size_t kValidateAbove = 64;
constexpr size_t kMaxHandshaking = 512;
constexpr std::chrono::seconds kRetryTokenLife{10};
// Stateless resets: a few per second are plenty for the clients of a former run, and no more
// can be drawn out of us by replayed packets.
constexpr unsigned kResetsPerSecond = 100;
constexpr size_t kMaxResetSize = 64;
// A failed attempt is logged, but anyone can send junk Initials at any rate: a few lines a second
// per endpoint, and a count of the rest, so that a flood cannot rotate the real errors away.
constexpr unsigned kQuitLinesPerInterval = 5;
constexpr std::chrono::seconds kQuitLineInterval{1};

ngtcp2_tstamp steady_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void fill_random(uint8_t* p, size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) != 1) std::abort();
}

const ngtcp2_sockaddr* sockaddr_of(const asio::ip::udp::endpoint& ep) {
    return reinterpret_cast<const ngtcp2_sockaddr*>(ep.data());
}

// A server's reset key from secrets of its configuration: the same after a restart.
std::optional<std::array<uint8_t, 32>> reset_key_from(const std::string& seed, const std::string& listen) {
    if (seed.empty()) return std::nullopt;
    std::string input = "korvane QUIC stateless reset key\n" + seed + "\n" + listen;
    std::array<uint8_t, 32> key{};
    unsigned len = 0;
    if (EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
    return key;
}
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

Endpoint::Endpoint(udp::socket socket, std::shared_ptr<TlsContext> tls, TransportPlan plan,
                   std::optional<std::array<uint8_t, 32>> reset_key)
    : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)), tls_(std::move(tls)), plan_(plan),
      gso_(plan.gso) {
    if (reset_key)
        reset_key_ = *reset_key;
    else
        fill_random(reset_key_.data(), reset_key_.size());
    boost::system::error_code ec;
    net::enlarge_udp_buffers(socket_);
    socket_.non_blocking(true, ec);
    local_ = socket_.local_endpoint(ec);
    // Without the bit a packet larger than the path leaves in IP fragments: path-MTU probes then
    // pass where the path would drop them, and every later packet of that size is fragmented.
    if (auto r = platform::set_udp_dont_fragment(socket_.native_handle(), local_.address().is_v6()); !r)
        KLOG_DEBUG(kLog, "QUIC socket: {}", r.error().one_line());
    // Coalesced receives cost nothing to ask for: each message says how it is cut.
    platform::enable_udp_gro(socket_.native_handle());
}

Endpoint::~Endpoint() = default;

void Endpoint::start() {
    asio::co_spawn(strand_, [self = shared_from_this()]() { return self->receive_loop(); }, LogTaskEnd{kLog, "QUIC endpoint"});
}

// Reads in batches (recvmmsg, coalesced where the kernel can) until nothing waits, then waits
// for readability. The socket's readiness is reported by edges, so a wait starts only after a
// read found the socket empty; after a full batch the strand turns once, so that the
// connections' writes (their acknowledgements) go out between batches.
asio::awaitable<void> Endpoint::receive_loop() {
    // The thread's batch: nothing of it is kept across a wait.
    thread_local platform::UdpReceiveBatch batch;
    for (;;) {
        if (!socket_.is_open()) break;
        int n = batch.receive(socket_.native_handle());
        if (n == -EBADF || n == -ENOTSOCK || n == -EINVAL || n == -EFAULT) break;  // no socket to read any more
        if (n == 0) {
            auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket_.is_open())) break;
            continue;
        }
        // n < 0: an ICMP error of an earlier send; the socket itself goes on.
        for (int i = 0; i < n; ++i) {
            auto m = batch.message(i);
            for (size_t off = 0; off < m.len; off += m.segment)
                dispatch_packet(m.data + off, std::min(m.segment, m.len - off), m.from);
        }
        flush_handoffs();
        co_await asio::post(strand_, asio::use_awaitable);
    }
    handoffs_.clear();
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
    if (!core) return on_unknown_packet(data, len, from, *vc);
    if (core_runs_on(*core, strand_)) return receive_packet(*core, data, len, from);
    hand_off(core, data, len, from);
}

void Endpoint::hand_off(const std::shared_ptr<ConnCore>& core, const uint8_t* data, size_t len, const udp::endpoint& from) {
    auto it = std::find_if(handoffs_.begin(), handoffs_.end(), [&](const auto& h) { return h.first == core; });
    if (it == handoffs_.end()) {
        handoffs_.emplace_back(core, PacketBatch{});
        it = std::prev(handoffs_.end());
    }
    auto& b = it->second;
    b.items.push_back({static_cast<uint32_t>(b.bytes.size()), static_cast<uint32_t>(len), from});
    b.bytes.insert(b.bytes.end(), data, data + len);
}

void Endpoint::flush_handoffs() {
    for (auto& [core, batch] : handoffs_) deliver_packets(std::move(core), std::move(batch));
    handoffs_.clear();
}

void Endpoint::send(const uint8_t* data, size_t len, const udp::endpoint& to) {
    platform::send_udp_train(socket_.native_handle(), data, len, len, to, false);
}

void Endpoint::send_train(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to) {
    int fd = socket_.native_handle();
    if (gso_.load(std::memory_order_relaxed)) {
        int r = platform::send_udp_train(fd, data, len, segment, to, true);
        if (r != -EIO && r != -EINVAL && r != -ENOPROTOOPT && r != -EOPNOTSUPP) return;
        // EINVAL: this train's segments do not suit the route (larger than its MTU); the others
        // mean the device or the kernel cannot segment at all, and every train goes without.
        if (r != -EINVAL) {
            gso_.store(false, std::memory_order_relaxed);
            KLOG_DEBUG(kLog, "QUIC socket: segmentation offload refused, sending without");
        }
    }
    platform::send_udp_train(fd, data, len, segment, to, false);
}

void Endpoint::reset_token(const ngtcp2_cid& cid, uint8_t* token) const {
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_key_.data(), reset_key_.size(), &cid) != 0)
        fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);  // a token nobody can match
}

asio::awaitable<void> Endpoint::close_connections(uint64_t code) {
    std::vector<std::shared_ptr<ConnCore>> cores;
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<ConnCore*> seen;
        for (const auto& [key, core] : cids_)
            if (seen.insert(core.get()).second) cores.push_back(core);
    }
    for (auto& core : cores) co_await close_core_sent(std::move(core), code);
}

void Endpoint::deliver_to_peer(const uint8_t* data, size_t len, const udp::endpoint& from) {
    std::vector<std::shared_ptr<ConnCore>> cores;
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<ConnCore*> seen;
        for (const auto& [key, core] : cids_)
            if (seen.insert(core.get()).second && core_remote(*core) == from) cores.push_back(core);
    }
    for (const auto& core : cores) deliver_packet(core, data, len, from);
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

protected:
    // A stateless reset carries no id of ours, only its last 16 bytes tell: ngtcp2 checks them
    // against the tokens the server gave, and drops what does not match.
    void on_unknown_packet(const uint8_t* data, size_t len, const detail::udp::endpoint& from,
                           const ngtcp2_version_cid&) override {
        if ((data[0] & 0x80) == 0) deliver_to_peer(data, len, from);
    }
};

class ServerEndpoint final : public detail::Endpoint {
public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, QuicConnectionPtr)>;

    ServerEndpoint(detail::udp::socket socket, std::shared_ptr<detail::TlsContext> tls, TransportPlan plan,
                   std::optional<std::array<uint8_t, 32>> reset_key)
        : Endpoint(std::move(socket), std::move(tls), plan, reset_key), queue_(socket_.get_executor(), kQueueCapacity) {
        fill_random(retry_key_.data(), retry_key_.size());
    }

    Channel& queue() { return queue_; }

    void stop_accepting() {
        queue_.close();
        stop();
    }

protected:
    void on_unknown_packet(const uint8_t* data, size_t len, const detail::udp::endpoint& from,
                           const ngtcp2_version_cid& vc) override {
        if (stopped()) return;
        if ((data[0] & 0x80) == 0) return answer_with_reset(len, from, vc);
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
        size_t pending = handshaking_.load();
        std::optional<ngtcp2_cid> first_dcid;  // set when the client proved its address
        if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            ngtcp2_cid odcid;
            if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_key_.data(), retry_key_.size(),
                                                 hd.version, sockaddr_of(from), static_cast<ngtcp2_socklen>(from.size()),
                                                 &hd.dcid, std::chrono::nanoseconds(kRetryTokenLife).count(),
                                                 steady_ts()) != 0)
                return;  // forged, stale or from elsewhere
            first_dcid = odcid;
        } else if (pending >= kValidateAbove) {
            return send_retry(hd, from);
        }
        if (pending >= kMaxHandshaking) return;  // the client sends its Initial again later
        asio::any_io_executor ex = Runtime::exists() ? asio::any_io_executor(Runtime::current().next_worker().get_executor())
                                                     : asio::any_io_executor(socket_.get_executor());
        auto self = std::static_pointer_cast<ServerEndpoint>(shared_from_this());
        auto core = detail::start_server_connection(self, asio::make_strand(ex), hd, from, first_dcid ? &*first_dcid : nullptr);
        if (!core) {
            self->log_quit(core.error().one_line());
            return;
        }
        detail::deliver_packet(*core, data, len, from);
        ++handshaking_;
        asio::co_spawn(detail::core_executor(**core), incoming_task(self, *core), LogTaskEnd{kLog, "QUIC incoming"});
    }

    // Asks the client to come again with a token that binds its address: no state is kept.
    void send_retry(const ngtcp2_pkt_hd& hd, const detail::udp::endpoint& to) {
        ngtcp2_cid scid;
        scid.datalen = detail::kCidLen;
        fill_random(scid.data, scid.datalen);
        uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
        auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_key_.data(), retry_key_.size(), hd.version,
                                                           sockaddr_of(to), static_cast<ngtcp2_socklen>(to.size()), &scid,
                                                           &hd.dcid, steady_ts());
        if (tokenlen < 0) return;
        uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
        auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                           static_cast<size_t>(tokenlen));
        if (n > 0) send(out, static_cast<size_t>(n), to);
    }

    // A short-header packet for an id we do not know (of a connection gone, or of the run before a
    // restart): the client learns at once that its connection is over. The reset is shorter than
    // the packet it answers, so two endpoints never reset each other in a loop, and
    // read_packet_head has refused packets too short to hide one in.
    void answer_with_reset(size_t len, const detail::udp::endpoint& to, const ngtcp2_version_cid& vc) {
        auto now = std::chrono::steady_clock::now();
        if (now - reset_window_ >= std::chrono::seconds(1)) {
            reset_window_ = now;
            resets_in_window_ = 0;
        }
        if (++resets_in_window_ > kResetsPerSecond) return;
        ngtcp2_cid cid;
        ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
        uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
        reset_token(cid, token);
        size_t size = std::min(len - 1, kMaxResetSize);
        uint8_t unpredictable[kMaxResetSize];
        fill_random(unpredictable, size - NGTCP2_STATELESS_RESET_TOKENLEN);
        uint8_t out[kMaxResetSize];
        auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, unpredictable,
                                                  size - NGTCP2_STATELESS_RESET_TOKENLEN);
        if (n > 0) send(out, static_cast<size_t>(n), to);
    }

    void on_closed() override {
        if (!stopped()) KLOG_ERROR(kLog, "quic server endpoint quit");
        queue_.close();
    }

private:
    // One attempt: its handshake, then a place in the queue (waiting while the queue is full).
    static asio::awaitable<void> incoming_task(std::shared_ptr<ServerEndpoint> self, std::shared_ptr<ConnCore> core) {
        auto r = co_await detail::wait_handshake(core);
        --self->handshaking_;
        if (!r) {
            self->log_quit(r.error().one_line());
            detail::close_core(core, 0, "");
            co_return;
        }
        if (self->tls()->jls && !detail::core_jls_passed(*core)) {
            // The inbound trusts every JLS connection it is handed: one that did not pass never reaches it.
            self->log_quit(kJlsRefused);
            detail::close_core(core, 0, "");
            co_return;
        }
        auto conn = detail::make_connection_handle(core);
        const boost::system::error_code no_error;
        auto [ec] = co_await self->queue_.async_send(no_error, conn, asio::as_tuple(asio::use_awaitable));
        (void)ec;  // a closed queue: the handle goes, and with it the connection
    }

    void log_quit(std::string_view why) {
        auto pass = quit_lines_.take(LogBudget::Clock::now());
        if (!pass.write) {
            // Told when the interval is over, even if no line comes after them.
            if (!quit_summary_armed_.exchange(true)) arm_quit_summary();
            return;
        }
        if (pass.left_out > 0) log_left_out(pass.left_out);
        KLOG_ERROR(kLog, "incoming quit: {}", why);
    }

    static void log_left_out(uint64_t n) {
        KLOG_ERROR(kLog, "{} more \"incoming quit\" lines left out, at most {} a second are written", n,
                   kQuitLinesPerInterval);
    }

    void arm_quit_summary() {
        auto self = std::static_pointer_cast<ServerEndpoint>(shared_from_this());
        asio::post(strand_, [self] {
            self->quit_summary_.expires_after(kQuitLineInterval);
            self->quit_summary_.async_wait([self](boost::system::error_code) {
                self->quit_summary_armed_ = false;
                if (auto n = self->quit_lines_.take_held(); n > 0) log_left_out(n);
            });
        });
    }

    Channel queue_;
    LogBudget quit_lines_{kQuitLinesPerInterval, kQuitLineInterval};
    asio::steady_timer quit_summary_{strand_};
    std::atomic<bool> quit_summary_armed_{false};
    std::array<uint8_t, 32> retry_key_{};
    std::atomic<size_t> handshaking_{0};
    // Touched by the receive loop only.
    std::chrono::steady_clock::time_point reset_window_{};
    unsigned resets_in_window_ = 0;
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
    auto core = detail::start_client_connection(endpoint_, endpoint_->strand(), server);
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
    auto addr = proxy::SocketAddr::parse(args->listen);
    if (!addr) co_return Error(std::string(proxy::kInvalidSocketAddress));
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
                                                         transport_plan(settings, EndpointSide::server),
                                                         reset_key_from(settings.reset_seed, args->listen));
    server->endpoint_->start();
    co_return server;
}

QuicServer::~QuicServer() {
    if (endpoint_) endpoint_->stop_accepting();
}

detail::udp::endpoint QuicServer::local_address() const { return endpoint_->local_address(); }

asio::awaitable<void> QuicServer::close_connections(uint64_t code) { return endpoint_->close_connections(code); }

asio::awaitable<Result<QuicConnectionPtr>> QuicServer::accept() {
    auto [ec, conn] = co_await endpoint_->queue().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(std::string(kListenerClosed));
    co_return conn;
}

}  // namespace korvane::quic
