// One QUIC connection: the ngtcp2 state machine, its streams and datagrams, driven on the
// connection's strand. Everything a user calls hops onto the strand; completions go back through
// the caller's executor by post, never inline, so no user code runs inside an ngtcp2 call.

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include "utils/log.hpp"
#include "platform/udp_batch.hpp"
#include "proxy/quic_wrap/detail.hpp"

namespace korvane::quic::detail {

namespace {

constexpr std::string_view kLog = "korvane::utils::quic_wrap";
constexpr size_t kMaxPacket = 1500;
// The largest UDP payload QUIC allows: without discovery a configured size may be that large.
constexpr size_t kMaxQuicPacket = 65527;
constexpr size_t kStreamSendBuffer = 1 << 20;
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kMaxStreamWindow = 16 << 20;
// The connection's window bounds what is on its way; what readers hold is bounded by their
// streams' windows and, for all of them together, by kEarlyCredit (see give_back), so that
// readers that stop reading cannot take the window from the streams that still read.
constexpr uint64_t kConnWindow = 16 << 20;
constexpr uint64_t kEarlyCredit = kReceiveHoldBound - kConnWindow;
// A short header's first byte and its longest packet number, and the AEAD tag when the cipher
// is not known yet.
constexpr size_t kShortHeaderFixed = 1 + 4;
constexpr size_t kDefaultAeadOverhead = 16;

std::atomic<uint64_t> g_next_id{1};

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void random_bytes(uint8_t* p, size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) != 1) std::abort();
}

// A caller's completion and the executor it resumes on.
template <class R>
struct Completion {
    asio::any_completion_handler<void(R)> handler;
    asio::any_io_executor executor;
};

template <class R>
void post_result(Completion<R> c, R value) {
    asio::post(c.executor, [h = std::move(c.handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
}

// A pending operation of a caller: its handler, and a way to complete it when the caller's
// cancellation arrives (the loser of with_timeout must end, or the race never finishes).
template <class R>
struct Waiter {
    std::optional<Completion<R>> handler;
    uint64_t serial = 0;

    bool busy() const { return handler.has_value(); }
    void fire(R value) {
        if (!handler) return;
        auto h = std::move(*handler);
        handler.reset();
        ++serial;
        post_result<R>(std::move(h), std::move(value));
    }
};

}  // namespace

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

struct StreamState {
    int64_t id = 0;
    bool bidi = true;
    bool local = true;
    // receive side
    std::vector<uint8_t> rbuf;
    size_t rpos = 0;
    bool fin_received = false;
    std::optional<Error> read_error;
    bool detached = false;  // the user's handle is gone: incoming data is dropped
    size_t early = 0;       // of what rbuf holds, bytes whose connection credit went back on arrival
    Waiter<Result<size_t>> reader;
    asio::mutable_buffer read_target;
    // send side
    std::deque<std::vector<uint8_t>> chunks;
    uint64_t chunks_base = 0;  // stream offset of chunks.front()
    uint64_t sent = 0;         // offset handed to ngtcp2
    uint64_t end = 0;          // offset after the last byte written
    bool fin_requested = false;
    bool fin_sent = false;
    std::optional<Error> write_error;
    Waiter<Result<size_t>> writer;
    asio::const_buffer write_target;
    bool queued = false;
    bool closed = false;
    // A stream the peer opened holds one of the streams it may open until we give that back.
    bool peer_slot = false;
    bool slot_returned = false;
    bool read_stopped = false;  // STOP_SENDING sent

    size_t readable() const { return rbuf.size() - rpos; }
    bool has_unsent() const { return sent < end || (fin_requested && !fin_sent); }
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
    ConnCore(std::shared_ptr<Endpoint> ep, asio::strand<asio::any_io_executor> strand)
        : ep_(ep.get()), strand_(std::move(strand)), timer_(strand_), id_(g_next_id++) {
        conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn_; };
        conn_ref_.user_data = this;
    }
    ~ConnCore() {
        if (conn_) ngtcp2_conn_del(conn_);
        if (session_) gnutls_deinit(session_);
        if (psk_client_) gnutls_psk_free_client_credentials(psk_client_);
    }

    Result<void> init(bool server, const udp::endpoint& remote, const ngtcp2_pkt_hd* hd,
                      const ngtcp2_cid* retried_from = nullptr);
    void write_packets();
    void on_packet(const uint8_t* data, size_t len, const udp::endpoint& from);
    void close(uint64_t code, std::string_view reason);

    // user operations, on the strand
    void open_stream(bool bidi, Completion<Result<std::shared_ptr<StreamState>>> h);
    void accept_stream(bool bidi, Completion<Result<std::shared_ptr<StreamState>>> h);
    void read(const std::shared_ptr<StreamState>& s, asio::mutable_buffer buf, Completion<Result<size_t>> h);
    void write(const std::shared_ptr<StreamState>& s, asio::const_buffer buf, Completion<Result<size_t>> h);
    Result<void> finish(const std::shared_ptr<StreamState>& s);
    void release(const std::shared_ptr<StreamState>& s);
    void reset_stream(const std::shared_ptr<StreamState>& s, uint64_t code);
    void stop_stream(const std::shared_ptr<StreamState>& s, uint64_t code);
    Result<void> queue_datagram(std::vector<uint8_t> data);
    void read_datagram(Completion<Result<std::vector<uint8_t>>> h);
    void wait_handshake(Completion<Result<void>> h);

    // cancellation of a waiting operation, on the strand
    template <class R>
    void arm(Waiter<R>& w, Completion<R> h, std::shared_ptr<void> owner = nullptr);

    asio::strand<asio::any_io_executor>& strand() { return strand_; }
    uint64_t id() const { return id_; }
    std::optional<Error> close_reason() const {
        std::lock_guard lock(info_mutex_);
        return close_reason_;
    }
    udp::endpoint remote() const {
        std::lock_guard lock(info_mutex_);
        return remote_;
    }
    std::string alpn() const {
        std::lock_guard lock(info_mutex_);
        return alpn_;
    }
    QuicPathStats stats() const {
        QuicPathStats s;
        s.lost_packets = lost_packets_.load(std::memory_order_relaxed);
        s.sent_packets = sent_packets_.load(std::memory_order_relaxed);
        s.mtu = mtu_.load(std::memory_order_relaxed);
        s.rtt = std::chrono::nanoseconds(rtt_ns_.load(std::memory_order_relaxed));
        return s;
    }
    size_t max_datagram() const { return max_datagram_.load(std::memory_order_relaxed); }
    uint64_t held_receive_bytes() const { return rx_held_.load(std::memory_order_relaxed); }
    bool receive_stalled() const { return stalled_.load(std::memory_order_relaxed); }
    bool jls_passed() const { return jls_passed_.load(); }
    const TlsContext& endpoint_tls() const { return *ep_->tls(); }

private:
    friend struct Callbacks;
    std::shared_ptr<StreamState> find_stream(int64_t id);
    std::shared_ptr<StreamState> accept_peer_stream(int64_t id);
    std::shared_ptr<StreamState> new_stream(int64_t id);
    void settle(const std::shared_ptr<StreamState>& s);
    void queue_send(const std::shared_ptr<StreamState>& s);
    void schedule_write();
    void arm_timer();
    void on_timer();
    void fail(Error e, bool send_close, int liberr);
    void terminate(Error reason);
    void update_info();
    void count_losses(ngtcp2_tstamp ts);
    void send_train(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to);
    size_t datagram_limit();
    void handshake_done();
    void serve_open_waiters();
    Result<void> setup_tls(bool server);
    void trim_acked(StreamState& s, uint64_t acked_to);
    void wake_writer(StreamState& s);
    void deliver_read(StreamState& s);
    void took(size_t n);
    void give_back(int64_t id, bool stream_open, size_t n);
    void give_back(StreamState& s, size_t n);
    void hold(StreamState& s, size_t n);
    void check_stall(ngtcp2_tstamp ts);

    static int on_jls_client_hello(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                                   const gnutls_datum_t* msg);
    // Why the server's certificate was refused, when that is what ended the handshake.
    std::optional<std::string> certificate_fault() const;
    static int on_jls_server_hello(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                                   const gnutls_datum_t* msg);

    // Not an owner: the endpoint's map owns its connections, and it lives while one of them has
    // not ended (its receive loop holds it until its socket closes, which waits for the last
    // end); an ended connection touches it no more. Owning it here made a cycle that only the
    // connection's end on its strand broke, so a loop that stopped first kept both for good.
    Endpoint* ep_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    ngtcp2_tstamp timer_expiry_ = UINT64_MAX;
    bool timer_armed_ = false;
    uint64_t id_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_psk_client_credentials_t psk_client_ = nullptr;
    bool server_ = false;
    ngtcp2_sockaddr_union local_sa_{};
    ngtcp2_sockaddr_union remote_sa_{};
    std::vector<std::string> cids_;
    std::optional<ngtcp2_cid> original_dcid_;
    // Server: the client's address and the first id it chose (before any Retry), what its
    // hello's repeats have in common.
    std::string hello_path_;

    // state
    bool handshake_complete_ = false;
    bool terminated_ = false;
    bool reset_by_peer_ = false;
    bool write_scheduled_ = false;
    std::optional<Error> handshake_error_;
    Waiter<Result<void>> handshake_waiter_;
    jls::Random jls_client_random_{};
    bool jls_hello_ok_ = false;
    std::atomic<bool> jls_passed_{false};

    std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> send_queue_;
    std::vector<std::shared_ptr<StreamState>> blocked_;
    std::deque<std::shared_ptr<StreamState>> incoming_bi_, incoming_uni_;
    Waiter<Result<std::shared_ptr<StreamState>>> accept_bi_, accept_uni_;
    // Opens waiting for the handshake or for the peer's stream credit, in order per kind.
    struct OpenWaiter {
        bool bidi = true;
        Waiter<Result<std::shared_ptr<StreamState>>> waiter;
    };
    std::deque<std::shared_ptr<OpenWaiter>> open_waiters_;

    std::deque<std::vector<uint8_t>> dgram_in_, dgram_out_;
    size_t dgram_in_bytes_ = 0, dgram_out_bytes_ = 0;
    unsigned dgram_refusals_ = 0;
    // Queued datagrams that no packet of the path could carry (it shrank after they were queued).
    uint64_t dgram_dropped_ = 0;
    uint64_t next_dgram_id_ = 0;
    Waiter<Result<std::vector<uint8_t>>> dgram_reader_;

    mutable std::mutex info_mutex_;
    std::optional<Error> close_reason_;
    udp::endpoint remote_;
    std::string alpn_;
    // ngtcp2 0.12 counts lost packets only per stream (packets that carried the stream's data),
    // and reports each lost datagram: the figure is their sum, those of ended streams kept.
    std::atomic<uint64_t> lost_packets_{0}, sent_packets_{0}, rtt_ns_{0};
    uint64_t lost_of_ended_streams_ = 0;
    uint64_t lost_datagrams_ = 0;
    ngtcp2_tstamp losses_counted_at_ = 0;
    std::atomic<uint16_t> mtu_{0};
    std::atomic<size_t> max_datagram_{0};
    // Stream bytes the peer sent, and those given back to its window: the difference is what
    // readers hold (or what a path forgot to give back).
    uint64_t rx_taken_ = 0, rx_returned_ = 0;
    uint64_t rx_early_ = 0;  // held bytes whose connection credit went back on arrival
    std::atomic<uint64_t> rx_held_{0};
    ngtcp2_tstamp last_stream_rx_ = 0;
    ngtcp2_duration stall_after_ = 0;  // the idle timeout; 0: never judged stalled
    std::atomic<bool> stalled_{false};

    std::vector<uint8_t> tx_buf_ = std::vector<uint8_t>(kMaxPacket * 1);
};

// ---- ngtcp2 callbacks -------------------------------------------------------------------------

struct Callbacks {
    static ConnCore& core(void* user_data) { return *static_cast<ConnCore*>(user_data); }

    static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
        random_bytes(cid->data, cidlen);
        cid->datalen = cidlen;
        auto& c = core(user_data);
        c.ep_->reset_token(*cid, token);
        c.cids_.push_back(cid_key(*cid));
        c.ep_->add_cid(*cid, c.shared_from_this());
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        auto& c = core(user_data);
        auto key = cid_key(*cid);
        std::erase(c.cids_, key);
        c.ep_->remove_cid(*cid);
        return 0;
    }

    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
        core(user_data).reset_by_peer_ = true;
        return 0;
    }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        core(user_data).handshake_done();
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                                size_t datalen, void* user_data, void*) {
        auto& c = core(user_data);
        c.took(datalen);
        auto s = c.find_stream(stream_id);
        if (!s || s->detached) {
            c.give_back(stream_id, true, datalen);
            if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) {
                s->fin_received = true;
                c.settle(s);
            }
            return 0;
        }
        if (s->rpos > 0 && s->rpos == s->rbuf.size()) {
            s->rbuf.clear();
            s->rpos = 0;
        }
        if (s->reader.busy() && s->readable() == 0 && datalen > 0) {
            // A read waits for exactly this: the bytes go to its buffer without a stop between.
            size_t n = std::min(datalen, s->read_target.size());
            std::memcpy(s->read_target.data(), data, n);
            c.give_back(stream_id, true, n);
            s->reader.fire(n);
            data += n;
            datalen -= n;
        }
        s->rbuf.insert(s->rbuf.end(), data, data + datalen);
        c.hold(*s, datalen);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
        c.deliver_read(*s);
        c.settle(s);
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                                        void* user_data, void*) {
        auto& c = core(user_data);
        auto s = c.find_stream(stream_id);
        if (!s) return 0;
        c.trim_acked(*s, offset + datalen);
        c.settle(s);
        return 0;
    }

    // The only place a peer's stream is made: one that comes back after we let it go (a late
    // reset) finds nothing, so it never reappears as a new stream.
    static int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
        core(user_data).accept_peer_stream(stream_id);
        return 0;
    }

    static int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                            void* user_data, void*) {
        auto& c = core(user_data);
        // A stream we let go of has had its slot back; one never opened, ngtcp2 counts itself.
        auto it = c.streams_.find(stream_id);
        if (it == c.streams_.end()) return 0;
        auto s = it->second;
        c.lost_of_ended_streams_ += ngtcp2_conn_get_stream_loss_count(conn, stream_id);
        c.streams_.erase(it);
        s->closed = true;
        if (s->peer_slot && !s->slot_returned) {
            s->slot_returned = true;
            if (ngtcp2_is_bidi_stream(stream_id))
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            else
                ngtcp2_conn_extend_max_streams_uni(conn, 1);
        }
        if (!s->fin_received && !s->read_error)
            s->read_error = Error(ErrorKind::reset, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                                                        ? fmt::format("stream reset by peer: code {}", app_error_code)
                                                        : std::string("stream closed"));
        if (!s->write_error && (s->sent < s->end || !s->fin_sent)) s->write_error = Error(ErrorKind::reset, "stream closed");
        c.deliver_read(*s);
        c.wake_writer(*s);
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data, void*) {
        auto& c = core(user_data);
        auto s = c.find_stream(stream_id);
        if (!s) return 0;
        s->read_error = Error(ErrorKind::reset, fmt::format("stream reset by peer: code {}", app_error_code));
        c.deliver_read(*s);
        c.settle(s);
        return 0;
    }

    static int stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t app_error_code, void* user_data, void*) {
        auto& c = core(user_data);
        auto it = c.streams_.find(stream_id);
        if (it == c.streams_.end()) return 0;
        // Our own STOP_SENDING comes here too; only the sending side of a peer's request matters.
        (void)app_error_code;
        return 0;
    }

    static int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user_data) {
        core(user_data).serve_open_waiters();
        return 0;
    }

    static int lost_datagram(ngtcp2_conn*, uint64_t, void* user_data) {
        ++core(user_data).lost_datagrams_;
        return 0;
    }

    static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* user_data) {
        auto& c = core(user_data);
        if (c.dgram_reader_.busy() && c.dgram_in_.empty()) {
            c.dgram_reader_.fire(std::vector<uint8_t>(data, data + datalen));
            return 0;
        }
        if (c.dgram_in_bytes_ + datalen > c.ep_->plan().datagram_receive_buffer) return 0;  // dropped, as UDP would
        c.dgram_in_bytes_ += datalen;
        c.dgram_in_.emplace_back(data, data + datalen);
        return 0;
    }

};

// ---- set-up -----------------------------------------------------------------------------------

namespace {

void to_sockaddr(const udp::endpoint& ep, ngtcp2_sockaddr_union& out, ngtcp2_addr& addr) {
    std::memcpy(&out, ep.data(), ep.size());
    addr.addr = &out.sa;
    addr.addrlen = static_cast<ngtcp2_socklen>(ep.size());
}

ngtcp2_cc_algo cc_of(CongestionControl cc) {
    switch (cc) {
        case CongestionControl::newreno: return NGTCP2_CC_ALGO_RENO;
        case CongestionControl::cubic: return NGTCP2_CC_ALGO_CUBIC;
        case CongestionControl::bbr: break;
    }
    return NGTCP2_CC_ALGO_BBR;
}

}  // namespace

Result<void> ConnCore::setup_tls(bool server) {
    const auto& tls = *ep_->tls();
    if (int rv = gnutls_init(&session_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
        return Error(fmt::format("TLS session: {}", gnutls_strerror(rv)));
    if (int rv = gnutls_priority_set(session_, tls.priority); rv != 0)
        return Error(fmt::format("TLS priorities: {}", gnutls_strerror(rv)));
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                    : ngtcp2_crypto_gnutls_configure_client_session(session_);
    if (rv != 0) return Error("Failed to build QUIC TLS session");
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (int r = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls.certificates); r != 0)
        return Error(fmt::format("TLS credentials: {}", gnutls_strerror(r)));
    if (!tls.alpn.empty()) {
        std::vector<gnutls_datum_t> protos;
        for (const auto& p : tls.alpn)
            protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
        if (int r = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                              server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
            r != 0)
            return Error(fmt::format("TLS ALPN: {}", gnutls_strerror(r)));
    }
    if (server) {
        if (tls.jls) {
            gnutls_credentials_set(session_, GNUTLS_CRD_PSK, tls.psk_server);
            gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, on_jls_client_hello);
        }
        return {};
    }
    // client
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(tls.server_name, ec);
    if (ec && !tls.server_name.empty())
        gnutls_server_name_set(session_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
    if (tls.jls) {
        uint8_t nonce[12];
        random_bytes(nonce, sizeof nonce);
        auto unix_now = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        jls_client_random_ = jls::client_random(tls.jls_key, unix_now, std::span<const uint8_t, 12>(nonce, 12));
        gnutls_datum_t r{jls_client_random_.data(), 32};
        if (int r2 = gnutls_handshake_set_random(session_, &r); r2 != 0)
            return Error(fmt::format("TLS random: {}", gnutls_strerror(r2)));
        gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_SERVER_HELLO, GNUTLS_HOOK_PRE, on_jls_server_hello);
        // A fresh identity for every connection, so that identities do not link connections.
        uint8_t ident[16];
        random_bytes(ident, sizeof ident);
        std::string hex;
        for (uint8_t b : ident) hex += fmt::format("{:02x}", b);
        gnutls_psk_allocate_client_credentials(&psk_client_);
        gnutls_datum_t user{reinterpret_cast<unsigned char*>(hex.data()), static_cast<unsigned>(hex.size())};
        gnutls_datum_t key{const_cast<unsigned char*>(tls.jls_psk.data()), 32};
        if (int r3 = gnutls_psk_set_client_credentials2(psk_client_, &user, &key, GNUTLS_PSK_KEY_RAW); r3 != 0)
            return Error(fmt::format("TLS PSK: {}", gnutls_strerror(r3)));
        gnutls_credentials_set(session_, GNUTLS_CRD_PSK, psk_client_);
    } else if (tls.verify) {
        gnutls_session_set_verify_cert(session_, tls.server_name.empty() ? nullptr : tls.server_name.c_str(), 0);
    }
    (void)addr;
    return {};
}

std::optional<std::string> ConnCore::certificate_fault() const {
    if (!session_) return std::nullopt;
    const unsigned status = gnutls_session_get_verify_cert_status(session_);
    if (status == 0 || status == static_cast<unsigned>(-1)) return std::nullopt;
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) != 0) return std::nullopt;
    std::string why(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
    return fmt::format("certificate verify failed ({})", why);
}

int ConnCore::on_jls_client_hello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<ConnCore*>(ref->user_data);
    const auto& tls = *c.ep_->tls();
    if (msg->size < 34) return GNUTLS_E_UNEXPECTED_PACKET;
    jls::Random client{};
    std::memcpy(client.data(), msg->data + 2, 32);
    if (c.jls_hello_ok_) {
        // The second hello after a HelloRetryRequest repeats the first one's random.
        if (client != c.jls_client_random_) return GNUTLS_E_UNEXPECTED_PACKET;
    } else {
        auto when = jls::check_client_random(tls.jls_key, client);
        auto unix_now = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        if (!when || !c.ep_->tls()->replay.admit(client, *when, unix_now, c.hello_path_))
            return GNUTLS_E_UNEXPECTED_PACKET;
        c.jls_client_random_ = client;
        c.jls_hello_ok_ = true;
    }
    uint8_t nonce[16];
    random_bytes(nonce, sizeof nonce);
    auto server = jls::server_random(tls.jls_key, client, std::span<const uint8_t, 16>(nonce, 16));
    gnutls_datum_t d{server.data(), 32};
    return gnutls_handshake_set_random(session, &d);
}

int ConnCore::on_jls_server_hello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<ConnCore*>(ref->user_data);
    if (msg->size < 34) return GNUTLS_E_UNEXPECTED_PACKET;
    std::span<const uint8_t> random(msg->data + 2, 32);
    if (jls::is_hello_retry_random(random)) return 0;
    jls::Random server{};
    std::memcpy(server.data(), random.data(), 32);
    if (!jls::check_server_random(c.ep_->tls()->jls_key, c.jls_client_random_, server)) return GNUTLS_E_CERTIFICATE_ERROR;
    c.jls_hello_ok_ = true;
    return 0;
}

Result<void> ConnCore::init(bool server, const udp::endpoint& remote, const ngtcp2_pkt_hd* hd,
                            const ngtcp2_cid* retried_from) {
    server_ = server;
    {
        std::lock_guard lock(info_mutex_);
        remote_ = remote;
    }
    const TransportPlan& plan = ep_->plan();
    ngtcp2_path path{};
    to_sockaddr(ep_->local_address(), local_sa_, path.local);
    to_sockaddr(remote, remote_sa_, path.remote);

    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Callbacks::rand;
    cb.get_new_connection_id = Callbacks::get_new_connection_id;
    cb.remove_connection_id = Callbacks::remove_connection_id;
    cb.handshake_completed = Callbacks::handshake_completed;
    cb.recv_stream_data = Callbacks::recv_stream_data;
    cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
    cb.stream_open = Callbacks::stream_open;
    cb.stream_close = Callbacks::stream_close;
    cb.stream_reset = Callbacks::stream_reset;
    cb.stream_stop_sending = Callbacks::stream_stop_sending;
    cb.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams;
    cb.extend_max_local_streams_uni = Callbacks::extend_max_local_streams;
    cb.recv_datagram = Callbacks::recv_datagram;
    cb.lost_datagram = Callbacks::lost_datagram;
    cb.recv_stateless_reset = Callbacks::recv_stateless_reset;
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.cc_algo = cc_of(plan.congestion);
    settings.no_pmtud = plan.pmtud ? 0 : 1;
    settings.max_tx_udp_payload_size = plan.max_udp_payload;
    settings.no_tx_udp_payload_size_shaping = plan.payload_size_shaping ? 0 : 1;
    settings.max_stream_window = kMaxStreamWindow;
    settings.max_window = kConnWindow;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = plan.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = plan.max_concurrent_uni_streams;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(plan.idle_timeout_ms) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 65535;

    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    int rv;
    if (server) {
        params.original_dcid = hd->dcid;
        if (retried_from) {
            // The client proved its address with our Retry token: the transport parameters name
            // both of its first ids, and the connection is not held to the amplification limit.
            params.original_dcid = *retried_from;
            params.retry_scid = hd->dcid;
            params.retry_scid_present = 1;
            settings.token = hd->token;
        }
        params.stateless_reset_token_present = 1;
        ep_->reset_token(scid, params.stateless_reset_token);
        original_dcid_ = hd->dcid;
        hello_path_ = fmt::format("{}:{}|", remote.address().to_string(), remote.port()) +
                      cid_key(retried_from ? *retried_from : hd->dcid);
        rv = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &path, hd->version, &cb, &settings, &params, nullptr, this);
    } else {
        ngtcp2_cid dcid;
        dcid.datalen = kCidLen;
        random_bytes(dcid.data, kCidLen);
        rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
    }
    if (rv != 0) return Error(fmt::format("QUIC connection: {}", ngtcp2_strerror(rv)));
    stall_after_ = static_cast<ngtcp2_duration>(plan.idle_timeout_ms) * NGTCP2_MILLISECONDS;
    last_stream_rx_ = settings.initial_ts;
    if (plan.keep_alive) ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(plan.keep_alive->count()) * NGTCP2_MILLISECONDS);
    KV_TRY(setup_tls(server));
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    cids_.push_back(cid_key(scid));
    ep_->add_cid(scid, shared_from_this());
    if (server) {
        cids_.push_back(cid_key(hd->dcid));
        ep_->add_cid(hd->dcid, shared_from_this());
    }
    return {};
}

int jls_psk_lookup(gnutls_session_t session, const gnutls_datum_t*, gnutls_datum_t* key) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (!ref) return -1;
    const auto& psk = static_cast<ConnCore*>(ref->user_data)->endpoint_tls().jls_psk;
    key->data = static_cast<unsigned char*>(gnutls_malloc(psk.size()));
    if (!key->data) return -1;
    std::memcpy(key->data, psk.data(), psk.size());
    key->size = static_cast<unsigned>(psk.size());
    return 0;
}

// ---- packets ----------------------------------------------------------------------------------

void ConnCore::on_packet(const uint8_t* data, size_t len, const udp::endpoint& from) {
    if (terminated_) return;
    ngtcp2_path path{};
    ngtcp2_sockaddr_union from_sa{};
    to_sockaddr(ep_->local_address(), local_sa_, path.local);
    to_sockaddr(from, from_sa, path.remote);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_DRAINING && reset_by_peer_) {
            // The peer knows the connection no more (it restarted, or dropped it): over at once.
            terminate(Error(ErrorKind::reset, "connection reset by peer (stateless reset)"));
            return;
        }
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
            std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
            Error e(ErrorKind::end_of_stream, fmt::format("connection closed by peer: code {}{}{}", ccerr.error_code,
                                                          reason.empty() ? "" : ": ", reason));
            // A JLS server refuses a hello it cannot verify with a TLS alert: tell the user why.
            bool tls_alert = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
                             (ccerr.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR;
            if (!server_ && !handshake_complete_ && ep_->tls()->jls && tls_alert)
                e = Error(std::string(kJlsRefused), {e.message()});
            terminate(std::move(e));
            return;
        }
        if (rv == NGTCP2_ERR_DROP_CONN) {
            terminate(Error("connection dropped"));
            return;
        }
        if (rv == NGTCP2_ERR_CRYPTO && !server_ && ep_->tls()->jls && !jls_hello_ok_) {
            fail(Error(std::string(kJlsRefused)), true, rv);
            return;
        }
        Error e(fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
        // A server certificate we do not trust ends the handshake here: say why, as the TLS
        // outbounds do.
        if (rv == NGTCP2_ERR_CRYPTO && !server_) {
            if (auto why = certificate_fault()) e = Error(e.message(), {*why});
        }
        fail(std::move(e), true, rv);
        return;
    }
    {
        std::lock_guard lock(info_mutex_);
        if (remote_ != from && handshake_complete_) remote_ = from;
    }
    for (auto& s : blocked_) queue_send(s);
    blocked_.clear();
    schedule_write();
}

void deliver_packet(const std::shared_ptr<ConnCore>& core, const uint8_t* data, size_t len, const udp::endpoint& from) {
    asio::post(core->strand(), [core, pkt = std::vector<uint8_t>(data, data + len), from] {
        core->on_packet(pkt.data(), pkt.size(), from);
    });
}

void deliver_packets(std::shared_ptr<ConnCore> core, PacketBatch batch) {
    auto& strand = core->strand();
    asio::post(strand, [core = std::move(core), batch = std::move(batch)] {
        for (const auto& item : batch.items) core->on_packet(batch.bytes.data() + item.offset, item.len, item.from);
    });
}

void receive_packet(ConnCore& core, const uint8_t* data, size_t len, const udp::endpoint& from) {
    core.on_packet(data, len, from);
}

bool core_runs_on(const ConnCore& core, const asio::strand<asio::any_io_executor>& strand) {
    return const_cast<ConnCore&>(core).strand() == strand;
}

void ConnCore::schedule_write() {
    if (write_scheduled_ || terminated_) return;
    write_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->write_scheduled_ = false;
        self->write_packets();
    });
}

void ConnCore::queue_send(const std::shared_ptr<StreamState>& s) {
    if (s->queued || s->closed || !s->has_unsent()) return;
    s->queued = true;
    send_queue_.push_back(s);
}

// The packets of one write, laid end to end: a train of equal segments (the last may be
// shorter), sent in one system call. The thread's buffer: a write never waits before it is sent.
struct Train {
    static constexpr size_t kCapacity = platform::kMaxTrainBytes;
    static uint8_t* buffer() {
        thread_local std::unique_ptr<uint8_t[]> bytes(new uint8_t[kCapacity + kMaxQuicPacket]);
        return bytes.get();
    }
};

void ConnCore::write_packets() {
    if (terminated_ || !conn_) return;
    ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    size_t max_udp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxQuicPacket);
    size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    size_t budget = std::max<size_t>(1, quantum / std::max<size_t>(max_udp, 1));
    size_t packets = 0;
    const udp::endpoint to = remote();
    // A packet above what the path has confirmed is a path-MTU probe: it goes alone, since a
    // send the path refuses (too large, with the don't-fragment bit) takes its whole train along.
    size_t confirmed = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    uint8_t* base = Train::buffer();
    size_t train = 0, segment = 0, segments = 0;
    auto flush = [&] {
        if (train) send_train(base, train, segment, to);
        train = segment = segments = 0;
    };
    while (packets < budget) {
        // Checked only between packets: a packet ngtcp2 is still filling (WRITE_MORE) stays put.
        if (train + max_udp > Train::kCapacity || segments == platform::kMaxTrainSegments) flush();
        uint8_t* out = base + train;
        ngtcp2_ssize nwrite = 0;
        ngtcp2_ssize datalen = -1;
        std::shared_ptr<StreamState> s;
        if (!dgram_out_.empty() && handshake_complete_) {
            // Datagrams go first: they are small and wait for nobody, while stream data behind
            // them only waits a packet. Stream data fills what room they leave.
            auto& d = dgram_out_.front();
            ngtcp2_vec vec{d.data(), d.size()};
            int accepted = 0;
            nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, out, max_udp, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id_, &vec, 1, ts);
            // A packet leaves without it when what went in first left too little room; refused
            // by three packets, or too large for a frame, it fits none the path takes now.
            bool unfit = nwrite == NGTCP2_ERR_INVALID_ARGUMENT || (!accepted && nwrite > 0 && ++dgram_refusals_ > 2);
            if (accepted || unfit) {
                if (accepted) ++next_dgram_id_;
                if (unfit)
                    KLOG_DEBUG(kLog, "connection {}: a datagram of {} bytes dropped, no packet carries it ({} so far)",
                               id_, d.size(), ++dgram_dropped_);
                dgram_out_bytes_ -= d.size();
                dgram_out_.pop_front();
                dgram_refusals_ = 0;
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
            if (nwrite < 0) {
                flush();
                fail(Error(fmt::format("QUIC error: {}", ngtcp2_strerror(static_cast<int>(nwrite)))), true, static_cast<int>(nwrite));
                return;
            }
        } else if (!send_queue_.empty()) {
            s = send_queue_.front();
            send_queue_.pop_front();
            s->queued = false;
            if (s->closed || !s->has_unsent()) continue;
            ngtcp2_vec vec[8];
            size_t nvec = 0;
            uint64_t off = s->chunks_base;
            for (auto& ch : s->chunks) {
                uint64_t ch_end = off + ch.size();
                if (ch_end > s->sent && nvec < 8) {
                    size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
                    vec[nvec].base = ch.data() + skip;
                    vec[nvec].len = ch.size() - skip;
                    ++nvec;
                }
                off = ch_end;
            }
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            bool all = nvec == 0 || off == s->end;
            if (s->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_udp, &datalen, flags, s->id, vec, nvec, ts);
            if (datalen >= 0) {
                s->sent += static_cast<uint64_t>(datalen);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
            }
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    blocked_.push_back(s);
                    continue;
                }
                if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) continue;
                if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                    queue_send(s);
                    continue;
                }
                flush();
                fail(Error(fmt::format("QUIC error: {}", ngtcp2_strerror(static_cast<int>(nwrite)))), true, static_cast<int>(nwrite));
                return;
            }
            if (s->has_unsent()) queue_send(s);
        } else {
            nwrite = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, out, max_udp, ts);
            if (nwrite < 0) {
                flush();
                fail(Error(fmt::format("QUIC error: {}", ngtcp2_strerror(static_cast<int>(nwrite)))), true, static_cast<int>(nwrite));
                return;
            }
        }
        if (nwrite == 0) {
            // Nothing more fits the congestion window: the stream waits for acknowledgements.
            if (s && s->has_unsent()) queue_send(s);
            break;
        }
        auto n = static_cast<size_t>(nwrite);
        if (segments == 0) {
            segment = n;
        } else if (n > segment) {
            // Larger than the train's segments: the train goes first.
            send_train(base, train, segment, to);
            std::memmove(base, out, n);
            train = segments = 0;
            segment = n;
        }
        train += n;
        ++segments;
        ++packets;
        if (n < segment || n > confirmed) flush();  // a shorter one ends its train
    }
    flush();
    if (packets) sent_packets_.fetch_add(packets, std::memory_order_relaxed);
    if (packets >= budget) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    update_info();
    count_losses(ts);
    arm_timer();
}

void ConnCore::send_train(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to) {
    ep_->send_train(data, len, segment, to);
}

// Every stream's figure costs a look-up: summed a few times a second, not at every write.
void ConnCore::count_losses(ngtcp2_tstamp ts) {
    if (ts - losses_counted_at_ < 100 * NGTCP2_MILLISECONDS) return;
    losses_counted_at_ = ts;
    uint64_t lost = lost_of_ended_streams_ + lost_datagrams_;
    for (const auto& [id, st] : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
    lost_packets_.store(lost, std::memory_order_relaxed);
}

// The timer is set again only when the next expiry comes earlier than the one it waits for: one
// that moves later (every acknowledgement moves the loss timer on) is left armed, and when it
// fires the expiry is asked again.
void ConnCore::arm_timer() {
    if (terminated_) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX || (timer_armed_ && timer_expiry_ <= expiry)) return;
    timer_expiry_ = expiry;
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry))));
    timer_armed_ = true;
    timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code ec) {
        if (ec || self->timer_expiry_ != expiry) return;
        self->timer_armed_ = false;
        self->on_timer();
    });
}

void ConnCore::on_timer() {
    if (terminated_) return;
    ngtcp2_tstamp ts = now_ts();
    if (ngtcp2_conn_get_expiry(conn_) > ts) return arm_timer();
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            terminate(Error(ErrorKind::timeout, "idle timeout"));
            return;
        }
        if (!handshake_complete_ && rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            terminate(Error(ErrorKind::timeout, "handshake timeout"));
            return;
        }
        fail(Error(fmt::format("QUIC error: {}", ngtcp2_strerror(rv))), true, rv);
        return;
    }
    check_stall(ts);
    write_packets();
}

void ConnCore::update_info() {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    rtt_ns_.store(st.smoothed_rtt, std::memory_order_relaxed);
    size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    mtu_.store(static_cast<uint16_t>(std::min<size_t>(mtu, 65535)), std::memory_order_relaxed);
    datagram_limit();
}

// The largest datagram ngtcp2 puts into a packet of the path as it is now (what path MTU
// discovery has confirmed, not the configured ceiling): the packet less a short header with the
// peer's id and the longest packet number, the AEAD tag, and the frame's type and length. A
// larger one would be taken, never fit, and be dropped without a word.
size_t ConnCore::datagram_limit() {
    size_t dg = 0;
    if (handshake_complete_ && !terminated_) {
        const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
        if (rp && rp->max_datagram_frame_size > 0) {
            const auto* crypto = ngtcp2_conn_get_crypto_ctx(conn_);
            size_t aead = crypto && crypto->aead.max_overhead ? crypto->aead.max_overhead : kDefaultAeadOverhead;
            size_t header = kShortHeaderFixed + ngtcp2_conn_get_dcid(conn_)->datalen + aead;
            size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
            size_t frame = std::min<uint64_t>(rp->max_datagram_frame_size, path > header ? path - header : 0);
            // The frame's type byte and the variable-length integer of its length.
            auto payload_of = [](size_t f) -> size_t {
                if (f < 1 + 1) return 0;
                if (f - 2 <= 63) return f - 2;
                if (f - 3 <= 16383) return f - 3;
                return f - 5;
            };
            dg = payload_of(frame);
        }
    }
    max_datagram_.store(dg, std::memory_order_relaxed);
    return dg;
}

// ---- closing ----------------------------------------------------------------------------------

void ConnCore::fail(Error e, bool send_close, int liberr) {
    if (terminated_) return;
    if (send_close && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        if (liberr == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(), &ccerr, now_ts());
        if (n > 0) ep_->send(tx_buf_.data(), static_cast<size_t>(n), remote());
    }
    terminate(std::move(e));
}

void ConnCore::close(uint64_t code, std::string_view reason) {
    if (terminated_) return;
    if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                            reason.size());
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(), &ccerr, now_ts());
        if (n > 0) ep_->send(tx_buf_.data(), static_cast<size_t>(n), remote());
    }
    terminate(Error(ErrorKind::end_of_stream, fmt::format("connection closed locally: code {}", code)));
}

void ConnCore::terminate(Error reason) {
    if (terminated_) return;
    terminated_ = true;
    {
        std::lock_guard lock(info_mutex_);
        close_reason_ = reason;
    }
    timer_.cancel();
    if (!handshake_complete_ && !handshake_error_) handshake_error_ = reason;
    handshake_waiter_.fire(handshake_error_.value_or(reason));
    auto streams = std::move(streams_);
    streams_.clear();
    // A stream whose data had not ended is cut, whatever ended the connection (the peer's close,
    // an idle timeout, a failure): a relay passes that on as a reset, so that a transfer the
    // server's stop cut short never looks complete to the application.
    Error cut = reason.with_kind(ErrorKind::reset);
    for (auto& [id, s] : streams) {
        s->closed = true;
        if (!s->read_error && !s->fin_received) s->read_error = cut;
        if (!s->write_error) s->write_error = cut;
        deliver_read(*s);
        wake_writer(*s);
    }
    send_queue_.clear();
    blocked_.clear();
    accept_bi_.fire(reason);
    accept_uni_.fire(reason);
    for (auto& w : open_waiters_) w->waiter.fire(reason);
    open_waiters_.clear();
    dgram_reader_.fire(reason);
    dgram_out_.clear();
    ep_->connection_done(this, cids_);
}

void close_core(const std::shared_ptr<ConnCore>& core, uint64_t code, std::string_view reason) {
    asio::dispatch(core->strand(), [core, code, r = std::string(reason)] { core->close(code, r); });
}

// ---- handshake --------------------------------------------------------------------------------

void ConnCore::handshake_done() {
    handshake_complete_ = true;
    const uint8_t* proto = nullptr;
    gnutls_datum_t a{};
    if (gnutls_alpn_get_selected_protocol(session_, &a) == 0) proto = a.data;
    {
        std::lock_guard lock(info_mutex_);
        if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), a.size);
    }
    if (ep_->tls()->jls) {
        // The hello tags prove the password to the peer; the PSK binds it to this handshake's keys.
        bool psk = gnutls_auth_get_type(session_) == GNUTLS_CRD_PSK;
        jls_passed_.store(jls_hello_ok_ && psk);
    }
    if (server_ && original_dcid_) {
        auto key = cid_key(*original_dcid_);
        std::erase(cids_, key);
        ep_->remove_cid(*original_dcid_);
        original_dcid_.reset();
    }
    update_info();
    handshake_waiter_.fire(Result<void>{});
    serve_open_waiters();
}

void ConnCore::wait_handshake(Completion<Result<void>> h) {
    if (handshake_complete_) return post_result<Result<void>>(std::move(h), Result<void>{});
    if (terminated_) return post_result<Result<void>>(std::move(h), handshake_error_.value_or(Error("connection closed")));
    if (handshake_waiter_.busy()) return post_result<Result<void>>(std::move(h), Error("another handshake wait is pending"));
    arm(handshake_waiter_, std::move(h));
}

// ---- streams ----------------------------------------------------------------------------------

std::shared_ptr<StreamState> ConnCore::new_stream(int64_t id) {
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->bidi = ngtcp2_is_bidi_stream(id);
    s->local = ngtcp2_conn_is_local_stream(conn_, id);
    streams_.emplace(id, s);
    return s;
}

std::shared_ptr<StreamState> ConnCore::find_stream(int64_t id) {
    if (auto it = streams_.find(id); it != streams_.end()) return it->second;
    return nullptr;
}

std::shared_ptr<StreamState> ConnCore::accept_peer_stream(int64_t id) {
    if (auto it = streams_.find(id); it != streams_.end()) return it->second;
    auto s = new_stream(id);
    s->peer_slot = true;
    auto& waiter = s->bidi ? accept_bi_ : accept_uni_;
    if (waiter.busy())
        waiter.fire(s);
    else
        (s->bidi ? incoming_bi_ : incoming_uni_).push_back(s);
    return s;
}

void ConnCore::accept_stream(bool bidi, Completion<Result<std::shared_ptr<StreamState>>> h) {
    auto& q = bidi ? incoming_bi_ : incoming_uni_;
    if (!q.empty()) {
        auto s = q.front();
        q.pop_front();
        return post_result<Result<std::shared_ptr<StreamState>>>(std::move(h), s);
    }
    if (terminated_) return post_result<Result<std::shared_ptr<StreamState>>>(std::move(h), *close_reason());
    auto& w = bidi ? accept_bi_ : accept_uni_;
    if (w.busy()) return post_result<Result<std::shared_ptr<StreamState>>>(std::move(h), Error("another accept is waiting"));
    arm(w, std::move(h));
}

void ConnCore::open_stream(bool bidi, Completion<Result<std::shared_ptr<StreamState>>> h) {
    if (terminated_) return post_result<Result<std::shared_ptr<StreamState>>>(std::move(h), *close_reason());
    auto wait = [&] {
        auto w = std::make_shared<OpenWaiter>();
        w->bidi = bidi;
        arm(w->waiter, std::move(h), w);
        open_waiters_.push_back(std::move(w));
    };
    bool queued_before = std::any_of(open_waiters_.begin(), open_waiters_.end(),
                                     [&](const auto& w) { return w->bidi == bidi && w->waiter.busy(); });
    if (!handshake_complete_ || queued_before) return wait();
    int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return wait();
    if (rv != 0)
        return post_result<Result<std::shared_ptr<StreamState>>>(std::move(h), Error(fmt::format("open stream: {}", ngtcp2_strerror(rv))));
    post_result<Result<std::shared_ptr<StreamState>>>(std::move(h), new_stream(id));
}

void ConnCore::serve_open_waiters() {
    // A kind without credit holds up only its own kind.
    bool blocked[2] = {false, false};
    for (auto it = open_waiters_.begin(); it != open_waiters_.end() && !terminated_;) {
        auto& w = **it;
        if (!w.waiter.busy()) {  // cancelled meanwhile
            it = open_waiters_.erase(it);
            continue;
        }
        if (blocked[w.bidi]) {
            ++it;
            continue;
        }
        int64_t id = -1;
        int rv = w.bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            blocked[w.bidi] = true;
            ++it;
            continue;
        }
        if (rv != 0)
            w.waiter.fire(Error(fmt::format("open stream: {}", ngtcp2_strerror(rv))));
        else
            w.waiter.fire(new_stream(id));
        it = open_waiters_.erase(it);
    }
}

void ConnCore::deliver_read(StreamState& s) {
    if (!s.reader.busy()) return;
    size_t avail = s.readable();
    if (avail > 0) {
        size_t n = std::min(avail, s.read_target.size());
        std::memcpy(s.read_target.data(), s.rbuf.data() + s.rpos, n);
        s.rpos += n;
        give_back(s, n);
        if (s.rpos == s.rbuf.size()) {
            s.rbuf.clear();
            s.rpos = 0;
        }
        s.reader.fire(n);
        return;
    }
    if (s.fin_received) return s.reader.fire(size_t{0});
    if (s.read_error) return s.reader.fire(*s.read_error);
}

void ConnCore::read(const std::shared_ptr<StreamState>& s, asio::mutable_buffer buf, Completion<Result<size_t>> h) {
    if (s->reader.busy()) return post_result<Result<size_t>>(std::move(h), Error("another read is waiting"));
    if (buf.size() == 0) return post_result<Result<size_t>>(std::move(h), size_t{0});
    s->read_target = buf;
    arm(s->reader, std::move(h), s);
    deliver_read(*s);
    settle(s);
}

void ConnCore::wake_writer(StreamState& s) {
    if (!s.writer.busy()) return;
    if (s.write_error) return s.writer.fire(*s.write_error);
    size_t held = static_cast<size_t>(s.end - s.chunks_base);
    if (held >= kStreamSendBuffer) return;
    size_t n = std::min(kStreamSendBuffer - held, s.write_target.size());
    const auto* p = static_cast<const uint8_t*>(s.write_target.data());
    s.chunks.emplace_back(p, p + n);
    s.end += n;
    s.writer.fire(n);
}

void ConnCore::write(const std::shared_ptr<StreamState>& s, asio::const_buffer buf, Completion<Result<size_t>> h) {
    if (s->writer.busy()) return post_result<Result<size_t>>(std::move(h), Error("another write is waiting"));
    if (s->fin_requested) return post_result<Result<size_t>>(std::move(h), Error("stream already finished"));
    if (buf.size() == 0) return post_result<Result<size_t>>(std::move(h), size_t{0});
    s->write_target = buf;
    arm(s->writer, std::move(h), s);
    wake_writer(*s);
    queue_send(s);
    schedule_write();
}

void ConnCore::trim_acked(StreamState& s, uint64_t acked_to) {
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= acked_to) {
        s.chunks_base += s.chunks.front().size();
        s.chunks.pop_front();
    }
    wake_writer(s);
}

// A peer's stream gives its slot back once both its sides are done, by whatever road: ngtcp2 0.12
// reports no close for a peer's unidirectional stream that ended normally, and a stream the peer
// opened and that was let go of is forgotten here, since ngtcp2 keeps it.
void ConnCore::settle(const std::shared_ptr<StreamState>& s) {
    if (!s->peer_slot || s->closed || terminated_) return;
    if (!s->slot_returned) {
        bool read_done = s->read_error || s->read_stopped || (s->fin_received && s->readable() == 0);
        bool write_done = !s->bidi || s->write_error || (s->fin_sent && s->chunks.empty());
        if (!read_done || !write_done) return;
        s->slot_returned = true;
        if (s->bidi)
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        else
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        schedule_write();
    }
    if (s->detached) streams_.erase(s->id);
}

Result<void> ConnCore::finish(const std::shared_ptr<StreamState>& s) {
    if (s->write_error) return *s->write_error;
    if (!s->fin_requested) {
        s->fin_requested = true;
        queue_send(s);
        schedule_write();
    }
    return {};
}

void ConnCore::release(const std::shared_ptr<StreamState>& s) {
    s->detached = true;
    if (terminated_) return;
    // What is buffered is dropped and its credit goes back, however the data ended (a Fin, a
    // reset, not at all) and whether or not the stream has closed meanwhile.
    give_back(*s, s->readable());
    s->rbuf.clear();
    s->rpos = 0;
    if (s->closed) return;
    bool can_send = s->bidi || s->local;
    bool can_receive = s->bidi || !s->local;
    if (can_send && !s->fin_requested && !s->write_error) {
        s->fin_requested = true;
        queue_send(s);
    }
    if (can_receive && !s->fin_received && !s->read_error) {
        ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
        s->read_stopped = true;
    }
    settle(s);
    schedule_write();
}

// ngtcp2 gives back itself only what it never handed to us; every byte recv_stream_data brought
// is ours to give back, once, when a reader takes it or it is dropped. A stream that has closed
// takes no credit of its own any more, but the connection's window must still move on: forgotten
// there, it drained a little with every stream read after its close, until nothing moved at all.
void ConnCore::give_back(int64_t id, bool stream_open, size_t n) {
    if (n == 0 || !conn_) return;
    if (stream_open) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    rx_returned_ += n;
    rx_held_.store(rx_taken_ - rx_returned_ + rx_early_, std::memory_order_relaxed);
    schedule_write();
}

// What a stream's reader takes (or drops) from its buffer: the stream's credit, and the
// connection's for what did not have it back on arrival.
void ConnCore::give_back(StreamState& s, size_t n) {
    if (n == 0 || !conn_) return;
    size_t early = std::min(n, s.early);
    s.early -= early;
    rx_early_ -= early;
    if (early > 0 && !s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, early);
    if (early == n) {
        rx_held_.store(rx_taken_ - rx_returned_ + rx_early_, std::memory_order_relaxed);
        schedule_write();
        return;
    }
    give_back(s.id, !s.closed, n - early);
}

// Bytes a stream holds for a reader that has not asked for them. Their stream's window still
// waits for the reader, but the connection's comes back at once while all streams together hold
// less than kEarlyCredit: a reader that stops (a paused download) then holds at most its stream's
// window, never the window every other stream and the peer's new ones need. Beyond that much,
// the connection's credit too waits for the readers.
void ConnCore::hold(StreamState& s, size_t n) {
    size_t early = static_cast<size_t>(std::min<uint64_t>(n, kEarlyCredit - std::min(rx_early_, kEarlyCredit)));
    if (early == 0 || !conn_) return;
    s.early += early;
    rx_early_ += early;
    ngtcp2_conn_extend_max_offset(conn_, early);
    rx_returned_ += early;
    rx_held_.store(rx_taken_ - rx_returned_ + rx_early_, std::memory_order_relaxed);
    schedule_write();
}

void ConnCore::took(size_t n) {
    rx_taken_ += n;
    rx_held_.store(rx_taken_ - rx_returned_ + rx_early_, std::memory_order_relaxed);
    last_stream_rx_ = now_ts();
}

// Readers may hold what the peer sent them (readers that stop reading): past what comes back
// early, the peer is sure of new credit only once half the window has come back (ngtcp2
// announces it then), so from half the window owed a stream that waits may get nothing, however
// much the peer holds for it. Such a
// connection is no place for new streams; the ones on it go on as their readers read.
void ConnCore::check_stall(ngtcp2_tstamp ts) {
    if (stalled_.load(std::memory_order_relaxed) || stall_after_ == 0) return;
    if (rx_taken_ - rx_returned_ < kConnWindow / 2 || ts - last_stream_rx_ < stall_after_) return;
    bool waiting = std::any_of(streams_.begin(), streams_.end(), [](const auto& e) {
        const StreamState& s = *e.second;
        return s.reader.busy() && s.readable() == 0 && !s.fin_received && !s.read_error;
    });
    if (!waiting) return;
    stalled_.store(true, std::memory_order_relaxed);
    KLOG_DEBUG(kLog, "connection {}: streams wait while readers hold {} bytes of the peer's credit", id_,
               rx_taken_ - rx_returned_);
}

void ConnCore::reset_stream(const std::shared_ptr<StreamState>& s, uint64_t code) {
    if (s->closed || terminated_) return;
    ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
    s->write_error = Error(ErrorKind::reset, "stream reset");
    wake_writer(*s);
    settle(s);
    schedule_write();
}

void ConnCore::stop_stream(const std::shared_ptr<StreamState>& s, uint64_t code) {
    if (s->closed || terminated_) return;
    ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
    s->read_stopped = true;
    settle(s);
    schedule_write();
}

// ---- datagrams --------------------------------------------------------------------------------

Result<void> ConnCore::queue_datagram(std::vector<uint8_t> data) {
    if (terminated_) return *close_reason();
    size_t limit = datagram_limit();
    if (limit == 0) return Error("datagrams are not supported by the peer");
    if (data.size() > limit) return Error(fmt::format("datagram too large: {} bytes, at most {}", data.size(), limit));
    if (dgram_out_bytes_ + data.size() > ep_->plan().datagram_send_buffer) return Error("datagram send buffer full");
    dgram_out_bytes_ += data.size();
    dgram_out_.push_back(std::move(data));
    schedule_write();
    return {};
}

void ConnCore::read_datagram(Completion<Result<std::vector<uint8_t>>> h) {
    if (!dgram_in_.empty()) {
        auto d = std::move(dgram_in_.front());
        dgram_in_.pop_front();
        dgram_in_bytes_ -= d.size();
        return post_result<Result<std::vector<uint8_t>>>(std::move(h), std::move(d));
    }
    if (terminated_) return post_result<Result<std::vector<uint8_t>>>(std::move(h), *close_reason());
    if (dgram_reader_.busy()) return post_result<Result<std::vector<uint8_t>>>(std::move(h), Error("another datagram read is waiting"));
    arm(dgram_reader_, std::move(h));
}

// ---- cancellation -----------------------------------------------------------------------------

template <class R>
void ConnCore::arm(Waiter<R>& w, Completion<R> h, std::shared_ptr<void> owner) {
    auto slot = asio::get_associated_cancellation_slot(h.handler);
    uint64_t serial = ++w.serial;
    w.handler.emplace(std::move(h));
    if (slot.is_connected()) {
        // The slot's handler may run on the caller's thread: it only posts to the strand, where
        // the serial tells whether the wait it meant is still the one pending.
        slot.assign([weak = weak_from_this(), wp = &w, serial, owner = std::move(owner)](asio::cancellation_type) {
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->strand_, [self, wp, serial, owner] {
                if (wp->busy() && wp->serial == serial)
                    wp->fire(Error::from_code(make_error_code(boost::asio::error::operation_aborted)));
            });
        });
    }
}

// ---- the public handles -----------------------------------------------------------------------

namespace {

// Not a coroutine, and every caller passes a named operation: GCC 12 destroys temporaries of a
// co_await expression twice.
template <class R, class Fn>
asio::awaitable<R> on_strand(const std::shared_ptr<ConnCore>& core, Fn fn) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [core, fn = std::move(fn)](auto handler) mutable {
            asio::any_io_executor ex = asio::get_associated_executor(handler, core->strand());
            Completion<R> h{asio::any_completion_handler<void(R)>(std::move(handler)), std::move(ex)};
            asio::dispatch(core->strand(), [core, fn = std::move(fn), h = std::move(h)]() mutable { fn(*core, std::move(h)); });
        },
        asio::use_awaitable);
}

class StreamHandle final : public QuicStream {
public:
    StreamHandle(QuicConnectionPtr conn, std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> s)
        : conn_(std::move(conn)), core_(std::move(core)), s_(std::move(s)) {}
    ~StreamHandle() override {
        asio::dispatch(core_->strand(), [core = core_, s = s_, conn = conn_] { core->release(s); });
    }

    asio::awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        auto s = s_;
        auto op = [s, buf](ConnCore& c, auto h) { c.read(s, buf, std::move(h)); };
        auto r = co_await on_strand<Result<size_t>>(core_, std::move(op));
        co_return r;
    }
    asio::awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        auto s = s_;
        auto op = [s, buf](ConnCore& c, auto h) { c.write(s, buf, std::move(h)); };
        auto r = co_await on_strand<Result<size_t>>(core_, std::move(op));
        co_return r;
    }
    asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    asio::awaitable<Result<void>> shutdown() override {
        auto s = s_;
        auto op = [s](ConnCore& c, Completion<Result<void>> h) { post_result<Result<void>>(std::move(h), c.finish(s)); };
        auto r = co_await on_strand<Result<void>>(
            core_, std::move(op));
        co_return r;
    }
    int64_t id() const override { return s_->id; }
    void reset(uint64_t code) override {
        asio::dispatch(core_->strand(), [core = core_, s = s_, code] { core->reset_stream(s, code); });
    }
    void stop(uint64_t code) override {
        asio::dispatch(core_->strand(), [core = core_, s = s_, code] { core->stop_stream(s, code); });
    }
    void close_with_reset() override {
        reset(0);
        stop(0);
    }

private:
    QuicConnectionPtr conn_;
    std::shared_ptr<ConnCore> core_;
    std::shared_ptr<StreamState> s_;
};

class ConnectionHandle final : public QuicConnection, public std::enable_shared_from_this<ConnectionHandle> {
public:
    explicit ConnectionHandle(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}
    ~ConnectionHandle() override { close_core(core_, 0, ""); }

    asio::awaitable<Result<QuicStreamPtr>> open_bi() override { return open(true); }
    asio::awaitable<Result<QuicStreamPtr>> open_uni() override { return open(false); }
    asio::awaitable<Result<QuicStreamPtr>> accept_bi() override { return accept(true); }
    asio::awaitable<Result<QuicStreamPtr>> accept_uni() override { return accept(false); }

    asio::awaitable<Result<void>> send_datagram(std::span<const uint8_t> data) override {
        std::vector<uint8_t> copy(data.begin(), data.end());
        auto op = [copy = std::move(copy)](ConnCore& c, Completion<Result<void>> h) mutable {
            post_result<Result<void>>(std::move(h), c.queue_datagram(std::move(copy)));
        };
        auto r = co_await on_strand<Result<void>>(core_, std::move(op));
        co_return r;
    }
    asio::awaitable<Result<std::vector<uint8_t>>> read_datagram() override {
        auto op = [](ConnCore& c, auto h) { c.read_datagram(std::move(h)); };
        auto r = co_await on_strand<Result<std::vector<uint8_t>>>(core_, std::move(op));
        co_return r;
    }
    size_t max_datagram_size() const override { return core_->max_datagram(); }
    uint64_t held_receive_bytes() const override { return core_->held_receive_bytes(); }
    bool receive_stalled() const override { return core_->receive_stalled(); }
    void close(uint64_t code, std::string_view reason) override { close_core(core_, code, reason); }
    std::optional<Error> close_reason() const override { return core_->close_reason(); }
    udp::endpoint remote_address() const override { return core_->remote(); }
    uint64_t stable_id() const override { return core_->id(); }
    QuicPathStats path_stats() const override { return core_->stats(); }
    bool jls_authenticated() const override { return core_->jls_passed(); }
    std::string alpn() const override { return core_->alpn(); }
    asio::any_io_executor executor() const override { return core_->strand(); }

private:
    asio::awaitable<Result<QuicStreamPtr>> open(bool bidi) {
        auto op = [bidi](ConnCore& c, auto h) { c.open_stream(bidi, std::move(h)); };
        auto r = co_await on_strand<Result<std::shared_ptr<StreamState>>>(
            core_, std::move(op));
        if (!r) co_return std::move(r).error();
        co_return wrap(std::move(r).value());
    }
    asio::awaitable<Result<QuicStreamPtr>> accept(bool bidi) {
        auto op = [bidi](ConnCore& c, auto h) { c.accept_stream(bidi, std::move(h)); };
        auto r = co_await on_strand<Result<std::shared_ptr<StreamState>>>(
            core_, std::move(op));
        if (!r) co_return std::move(r).error();
        co_return wrap(std::move(r).value());
    }
    QuicStreamPtr wrap(std::shared_ptr<StreamState> s) {
        return std::make_unique<StreamHandle>(shared_from_this(), core_, std::move(s));
    }

    std::shared_ptr<ConnCore> core_;
};

}  // namespace

QuicConnectionPtr make_connection_handle(std::shared_ptr<ConnCore> core) {
    return std::make_shared<ConnectionHandle>(std::move(core));
}

Result<std::shared_ptr<ConnCore>> start_client_connection(std::shared_ptr<Endpoint> ep,
                                                          asio::strand<asio::any_io_executor> strand,
                                                          const udp::endpoint& remote) {
    auto core = std::make_shared<ConnCore>(ep, strand);
    KV_TRY(core->init(false, remote, nullptr));
    asio::dispatch(core->strand(), [core] { core->write_packets(); });
    return core;
}

Result<std::shared_ptr<ConnCore>> start_server_connection(std::shared_ptr<Endpoint> ep,
                                                          asio::strand<asio::any_io_executor> strand,
                                                          const ngtcp2_pkt_hd& hd, const udp::endpoint& remote,
                                                          const ngtcp2_cid* retried_from) {
    auto core = std::make_shared<ConnCore>(ep, strand);
    KV_TRY(core->init(true, remote, &hd, retried_from));
    return core;
}

asio::awaitable<Result<void>> wait_handshake(std::shared_ptr<ConnCore> core) {
    auto op = [](ConnCore& c, auto h) { c.wait_handshake(std::move(h)); };
    auto r = co_await on_strand<Result<void>>(core, std::move(op));
    co_return r;
}

asio::awaitable<void> close_core_sent(std::shared_ptr<ConnCore> core, uint64_t code) {
    auto op = [code](ConnCore& c, Completion<Result<void>> h) {
        c.close(code, "");
        post_result<Result<void>>(std::move(h), Result<void>{});
    };
    (void)co_await on_strand<Result<void>>(core, std::move(op));
}

bool core_jls_passed(const ConnCore& core) { return core.jls_passed(); }
udp::endpoint core_remote(const ConnCore& core) { return core.remote(); }
asio::any_io_executor core_executor(const ConnCore& core) { return const_cast<ConnCore&>(core).strand(); }

}  // namespace korvane::quic::detail
