/*
 * Supplies what the DNS tests run against: query bytes, an outbound over loopback sockets, child
 * processes and a capture of the log. LoopUdpOutbound keeps a copy of each UDP session's close
 * signal, so a test can ask later whether all were closed. Dnsmasq, Peer and run_program() start
 * their children through spawn(); the first two hold theirs until destruction, the last waits
 * before it returns. Ports are probed and given back before use, so a start can still lose its
 * port and Dnsmasq then tries another.
 */
#include "dns/dns_test_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "cache/cache.hpp"
#include "utils/log_pipeline.hpp"

extern char** environ;

namespace korvane::dns::test {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;

std::vector<uint8_t> query_bytes(std::string_view name, std::vector<uint16_t> types, uint16_t id) {
    Message m;
    m.id = id;
    m.flags = kFlagRecursionDesired;
    // {kTypeA, kTypeAAAA} gives a single query with two questions, not two queries.
    for (uint16_t t : types) m.questions.push_back({name_of(name), t, kClassIN});
    return encode_message(m).value();
}

namespace {

// Nothing in here fires close_; that is left to whoever uses the session.
class SocketSession final : public proxy::UdpSession {
public:
    explicit SocketSession(ip::udp::socket s) : socket_(std::move(s)) {}

    awaitable<Result<size_t>> send_to(proxy::Payload payload, const proxy::TargetAddr&,
                                      const proxy::TargetAddr& dst) override {
        const auto* to = dst.as_socket();
        if (!to) co_return Error("loop outbound sends to socket addresses only");
        // as_tuple hands back a socket error as a value, so it becomes a Result instead of an
        // exception thrown out of the coroutine.
        auto [ec, n] = co_await socket_.async_send_to(asio::buffer(*payload), to->udp(),
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error::from_code(ec);
        co_return n;
    }

    awaitable<Result<proxy::UdpPacket>> recv_from() override {
        // 65535 is the largest length a UDP header can state, so no datagram is cut short.
        std::vector<uint8_t> buf(65535);
        ip::udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error::from_code(ec);
        buf.resize(n);
        boost::system::error_code lec;
        auto local = socket_.local_endpoint(lec);
        co_return proxy::UdpPacket{proxy::SocketAddr::from(from), proxy::SocketAddr::from(local),
                                   proxy::make_payload(buf)};
    }

    proxy::CancelSignal close_signal() override { return close_; }

private:
    ip::udp::socket socket_;
    proxy::CancelSignal close_;
};

// Outside the coroutine: a type of this namespace in the frame of a function with external
// linkage is an error under GCC 12's -Wsubobject-linkage.
std::shared_ptr<proxy::UdpSession> open_session(ip::udp::socket s, std::vector<proxy::CancelSignal>& closes) {
    auto session = std::make_shared<SocketSession>(std::move(s));
    // all_sessions_closed() relies on this copy seeing a cancel made through the session.
    closes.push_back(session->close_signal());
    return session;
}

}  // namespace

awaitable<Result<std::shared_ptr<proxy::UdpSession>>> LoopUdpOutbound::connect_udp(const proxy::TargetAddr&) {
    ip::udp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.open(ip::udp::v4(), ec);
    // Port 0 lets the kernel choose. The bind runs only after a successful open, so ec keeps the
    // first error. The target plays no part, as send_to() gets a destination with each packet.
    if (!ec) s.bind({ip::make_address_v4("127.0.0.1"), 0}, ec);
    if (ec) co_return Error::from_code(ec);
    std::shared_ptr<proxy::UdpSession> session = open_session(std::move(s), closes_);
    ++sessions_;
    co_return session;
}

// Also true when no session was ever opened, so check sessions_opened() as well.
bool LoopUdpOutbound::all_sessions_closed() const {
    for (const auto& c : closes_)
        if (!c.is_cancelled()) return false;
    return true;
}

// A stream needs its target from the start, so connect() does the whole dial and handshake()
// passes a stream through untouched.
awaitable<Result<proxy::ProxyStream>> LoopUdpOutbound::open_stream() {
    co_return Error("loop outbound needs the target to connect");
}

awaitable<Result<proxy::ProxyStream>> LoopUdpOutbound::handshake(proxy::ProxyStream s, const proxy::TargetAddr&) {
    co_return std::move(s);
}

awaitable<Result<proxy::ProxyStream>> LoopUdpOutbound::connect(const proxy::TargetAddr& target) {
    const auto* to = target.as_socket();
    if (!to) co_return Error("loop outbound connects to socket addresses only");
    KV_CO_TRY_ASSIGN(auto socket, co_await dial_tcp(*to));
    co_return proxy::TcpStream::make(std::move(socket));
}

uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind to port 0 made the kernel pick a port, and getsockname() reads back which. The
    // socket is closed before the number is returned, so another process may take the port.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

namespace {
bool tcp_port_free(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // With SO_REUSEADDR, old connections in TIME_WAIT do not make the port count as taken; a live
    // listener still makes bind() fail.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

int loopback_udp_client(uint16_t port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // Whole seconds and the remaining microseconds: 1500 ms gives {1, 500000}. Zero would mean
    // waiting without limit.
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Connecting a UDP socket sends nothing; it drops datagrams from other senders and lets a
    // refused port show up as an error on receive. The caller closes the returned descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Gives the child's pid, or -1 if it did not start. A non-negative out_fd becomes the child's
// standard output; the caller still has to close its own copy.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp() reports failure by its return value and leaves pid unspecified, so it is set
    // back to -1.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// One A query for example.test, answered within 200 ms or not at all.
bool answers(uint16_t port) {
    int fd = loopback_udp_client(port, std::chrono::milliseconds(200));
    if (fd < 0) return false;
    auto q = query_bytes("example.test", {kTypeA});
    ::send(fd, q.data(), q.size(), 0);
    uint8_t buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 0;
}

}  // namespace

Dnsmasq::Dnsmasq(std::vector<std::string> extra) {
    // A port taken by someone else between the probe and the start makes dnsmasq exit; try again.
    for (int attempt = 0; attempt < 8 && pid_ < 0; ++attempt) {
        // dnsmasq serves TCP on the same port: a port taken there makes it exit as well.
        port_ = free_udp_port();
        if (!tcp_port_free(port_)) continue;
        // --no-daemon keeps the server in the process that pid_ names; the empty configuration,
        // --no-resolv and --no-hosts keep the machine's own DNS settings out of the answers.
        std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                                         "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
                                         "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=",
                                         "--local-ttl=300", "--host-record=example.test,192.0.2.1,2001:db8::1",
                                         "--host-record=v6only.test,2001:db8::2", "--host-record=short.test,192.0.2.5,7",
                                         "--cname=alias.test,example.test", "--address=/nx.test/"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = spawn(argv, -1);
        // A program that cannot be started fails on any port, so there is no retry and running()
        // stays false.
        if (pid_ < 0) return;
        // 50 probes take about 5 s if the port refuses at once, and up to 15 s if each one waits
        // out its 200 ms.
        for (int i = 0; i < 50; ++i) {
            if (answers(port_)) return;
            // A refused port answers at once: give dnsmasq time to bind.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
        }
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

Dnsmasq::~Dnsmasq() {
    // The guard matters: kill() with -1 signals every process the user may signal, and with 0 the
    // whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

Peer::Peer(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // The parent closes its write end right after this; while it stayed open, read() would not see
    // the end of the output when the child exits.
    pid_ = spawn(argv, fds[1]);
    ::close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && line_.find('\n') == std::string::npos) {
        // Measured against one fixed deadline, so a slow trickle of bytes cannot stretch the
        // limit. What has arrived by then is kept.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        line_.push_back(c);
    }
    ::close(fds[0]);
    if (!line_.empty() && line_.back() == '\n') line_.pop_back();
}

Peer::~Peer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    while (pid > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            timed_out = true;
            break;
        }
        char buf[4096];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (pid > 0) {
        // SIGKILL cannot be caught or ignored, so the wait below ends. Without a timeout the
        // program is only reaped.
        if (timed_out) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return out;
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    log::PipelineConfig config;
    config.filter = log::Filter::parse("trace").value();
    // The tap holds its own reference to the state, so a line logged while the capture is being
    // destroyed still has a live buffer. The mutex covers lines from other threads.
    config.tap = [state = state_](std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->text += line;
    };
    (void)log::install(std::move(config));
}

LogCapture::~LogCapture() { log::reset_pipeline(); }

std::string LogCapture::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
}

size_t LogCapture::count(std::string_view needle) const {
    // Searches a copy, so the lock is not held meanwhile. Matches do not overlap: "aa" counts
    // twice in "aaaa". needle must not be empty, since the search advances by its length.
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
}

void configure_memory_caches(std::initializer_list<const char*> tags) {
    config::Config cfg;
    // The tag is the name by which a server's cache setting finds the entry, as "fake" does in the
    // outbound tests.
    for (const char* tag : tags) cfg.cache.emplace(tag, config::CacheConfig{});
    (void)cache::init_cache(cfg);
}

}  // namespace korvane::dns::test
