#pragma once
// Puts relayed TCP connections and UDP sessions into the Observer and counts their bytes. The
// wrappers pass every operation through unchanged and only add counts on the way back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxy/observe/observer.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/forwarding_stream.hpp"
#include "proxy/udp_session.hpp"

namespace korvane::proxy {

// The tag whose statistics count traffic through `outbound`: its own tag, or for a group the
// innermost selected member's.
std::string selected_member_tag(Outbound& outbound);

// Shared by everything that counts for one record; when the last holder lets go, the record
// leaves the registry, so bytes counted by a wrapper that outlives the other are not lost.
class ConnectionTracking {
public:
    ConnectionTracking(ObserverPtr observer, RecordPtr record)
        : observer_(std::move(observer)), record_(std::move(record)) {}
    ~ConnectionTracking() { observer_->finish_connection(record_->id); }
    ConnectionTracking(const ConnectionTracking&) = delete;
    ConnectionTracking& operator=(const ConnectionTracking&) = delete;

    ConnectionRecord& record() const { return *record_; }

private:
    ObserverPtr observer_;
    RecordPtr record_;
};

class CountingStream final : public ForwardingStream, private ByteTap {
public:
    // `extra`: the group's own block on the outbound side of a group outbound, else none.
    CountingStream(ProxyStream inner, CountersPtr counters, std::shared_ptr<ConnectionTracking> tracking,
                   CountersPtr extra, bool inbound_side);
    ~CountingStream() override;

    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer buf) override;
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override;
    boost::asio::awaitable<Result<size_t>> write_some_more(boost::asio::const_buffer buf) override;
    std::optional<Result<size_t>> read_waiting(boost::asio::mutable_buffer buf) override;
    bool direct_path(DirectPath& path) override;
    HandlerEnd* handler_end(DirectPath& path) override;
    bool lends_writes(DirectPath& path) override;
    boost::asio::const_buffer held_bytes(DirectPath& path) override;

private:
    void add(bool upload, uint64_t n);
    void on_read(size_t n) override;
    void on_written(size_t n) override;

    CountersPtr counters_;
    std::shared_ptr<ConnectionTracking> tracking_;
    CountersPtr extra_;
    bool inbound_side_;
};

struct TrackedStreams {
    ProxyStream client;
    ProxyStream outbound;
    std::optional<CancelSignal> close_handle;  // present exactly with observation on
};

// With an Observer both streams come back wrapped and registered under a fresh close handle;
// without one they come back unchanged.
TrackedStreams track_tcp_connection(ProxyStream client, ProxyStream outbound_stream, const std::string& inbound_tag,
                                    Outbound& outbound, std::optional<uint64_t> matched_rule_index,
                                    const TargetAddr& dst, const TargetAddr& ip, bool is_fakeip);

class CountingUdpSession final : public UdpSession {
public:
    struct Blocks {
        TagStatsPtr member;   // none: the member tag has no entry
        TagStatsPtr inbound;  // none: the inbound tag has no entry
        TagStatsPtr group;    // none: no group, or the group has no entry
    };
    CountingUdpSession(Blocks blocks, std::shared_ptr<UdpSession> inner, std::shared_ptr<ConnectionTracking> tracking);
    ~CountingUdpSession() override;

    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src,
                                                   const TargetAddr& dst) override;
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;
    CancelSignal close_signal() override;
    std::optional<UdpSessionStats> traffic_stats() override;

private:
    void add(bool upload, uint64_t n);

    Blocks blocks_;
    std::shared_ptr<UdpSession> inner_;
    std::shared_ptr<ConnectionTracking> tracking_;
};

// Registers one UDP session with `observer` (its close handle is `close_handle`, the very signal
// the relay waits on) and wraps the outbound session for counting.
std::shared_ptr<UdpSession> track_udp_session(const ObserverPtr& observer, std::shared_ptr<UdpSession> session,
                                              const std::string& inbound_tag, Outbound& outbound,
                                              std::optional<uint64_t> matched_rule_index, const TargetAddr& dst,
                                              const TargetAddr& ip, bool is_fakeip, CancelSignal close_handle);

}  // namespace korvane::proxy
