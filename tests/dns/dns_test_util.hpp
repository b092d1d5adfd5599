#pragma once
// Helpers of the DNS tests: hex wire bytes, a UDP outbound over real loopback sockets,
// a dnsmasq started on a free loopback port, and the log lines of a test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "config/config.hpp"
#include "dns/codec/dns_message.hpp"
#include "proxy/outbound/outbound.hpp"

namespace korvane::dns::test {

// Wire bytes written as hex ("1234 0100", blanks ignored).
inline std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// "example.test" as labels on the wire.
inline constexpr std::string_view kExampleTest = "07 6578616d706c65 04 74657374 00";

inline Name name_of(std::string_view text) { return Name::from_text(text).value(); }

// A query message for tests: one question per type, the given id.
std::vector<uint8_t> query_bytes(std::string_view name, std::vector<uint16_t> types, uint16_t id = 0x1234);

// Opens a plain UDP socket per session and a plain TCP connection per stream, as a direct
// outbound would towards loopback.
class LoopUdpOutbound final : public proxy::Outbound {
public:
    explicit LoopUdpOutbound(std::string tag, std::chrono::milliseconds timeout = std::chrono::seconds(5))
        : Outbound(proxy::OutboundSettings{std::move(tag), std::nullopt, std::nullopt, timeout}) {}
    std::string_view protocol() const override { return "loop"; }
    boost::asio::awaitable<Result<std::shared_ptr<proxy::UdpSession>>> connect_udp(const proxy::TargetAddr&) override;
    boost::asio::awaitable<Result<proxy::ProxyStream>> open_stream() override;
    boost::asio::awaitable<Result<proxy::ProxyStream>> handshake(proxy::ProxyStream, const proxy::TargetAddr&) override;
    boost::asio::awaitable<Result<proxy::ProxyStream>> connect(const proxy::TargetAddr& target) override;

    int sessions_opened() const { return sessions_; }
    // Whether every session handed out so far has fired its close signal.
    bool all_sessions_closed() const;

private:
    int sessions_ = 0;
    std::vector<proxy::CancelSignal> closes_;
};

// dnsmasq answering local records only, on 127.0.0.1 and a free port; stopped on destruction.
//   example.test   A 192.0.2.1, AAAA 2001:db8::1   TTL 300
//   v6only.test    AAAA 2001:db8::2 (A is refused)  TTL 300
//   short.test     A 192.0.2.5                      TTL 7
//   alias.test     CNAME example.test
//   nx.test        NXDOMAIN
// `extra` adds further dnsmasq options (more records).
class Dnsmasq {
public:
    explicit Dnsmasq(std::vector<std::string> extra = {});
    ~Dnsmasq();
    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1"; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// A UDP socket connected to 127.0.0.1:port whose receives give up after `timeout`; -1 on failure.
int loopback_udp_client(uint16_t port, std::chrono::milliseconds timeout);

// A free UDP port on 127.0.0.1 at the moment of asking.
uint16_t free_udp_port();

// A helper program that prints one line (its port) when ready; stopped on destruction.
class Peer {
public:
    Peer(const std::vector<std::string>& argv, std::chrono::seconds limit);
    ~Peer();
    const std::string& first_line() const { return line_; }

private:
    pid_t pid_ = -1;
    std::string line_;
};

// Runs a program with arguments and gives its standard output; bounded by `limit`.
std::string run_program(const std::vector<std::string>& argv, std::chrono::seconds limit);

// Collects every log line of the test (all levels) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    size_t count(std::string_view needle) const;

private:
    struct State {
        mutable std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<State> state_;
};

// A configuration with one memory-only cache entry per tag.
void configure_memory_caches(std::initializer_list<const char*> tags);

}  // namespace korvane::dns::test
