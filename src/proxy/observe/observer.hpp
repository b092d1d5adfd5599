#pragma once
// The registry of live traffic that the control API reports: per-tag statistics of inbounds and
// outbounds, live connections and UDP sessions with their close handles, DNS records, the last
// probe of every outbound, per-destination totals of finished connections, DNS and routing
// times. It exists only with observation on; writers ask get_observer and skip when there is none.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "config/config.hpp"
#include "proxy/cancel_signal.hpp"
#include "proxy/path_stats.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"
#include "utils/sharded_map.hpp"
#include "utils/worker_counter.hpp"

namespace korvane::proxy {

// Every counter changes by single additions; readers read each on its own. Every connection
// touches these, so each is counted per worker and summed when read.
struct TrafficCounters {
    WorkerCounter current_tcp;
    WorkerCounter current_udp;
    WorkerCounter total_tcp;
    WorkerCounter total_udp;
    WorkerCounter upload;    // client towards target
    WorkerCounter download;  // target towards client
    WorkerCounter dns_time_us;
    WorkerCounter dns_count;
    WorkerCounter route_time_us;
    WorkerCounter route_count;
    WorkerCounter latency_us;
    WorkerCounter latency_count;

    uint64_t avg_latency_us() const;
    uint64_t avg_dns_time_us() const;
    uint64_t avg_route_time_us() const;
};
using CountersPtr = std::shared_ptr<TrafficCounters>;

struct TagStats {
    std::string tag;
    std::string protocol;
    CountersPtr counters;
};
using TagStatsPtr = std::shared_ptr<const TagStats>;

// One tracked TCP connection or UDP session; the counting wrappers keep it after it has left the
// registry.
struct ConnectionRecord {
    ConnectionRecord(std::string inbound_tag, std::string outbound_tag, std::optional<uint64_t> matched_rule_index,
                     TargetAddr dst, TargetAddr ip, bool is_fakeip, bool is_udp);

    const std::string id;  // random UUID, hyphenated lower case
    const std::string inbound_tag;
    const std::string outbound_tag;  // a group's own tag, not its member's
    const std::optional<uint64_t> matched_rule_index;
    const TargetAddr dst;
    const TargetAddr ip;
    const bool is_fakeip;
    const bool is_udp;
    std::atomic<uint64_t> upload{0};
    std::atomic<uint64_t> download{0};
    const uint64_t start_time;  // Unix seconds
};
using RecordPtr = std::shared_ptr<ConnectionRecord>;

// Totals of the finished connections to one destination since the last drain.
struct TrafficStat {
    std::string domain;
    std::string ip;
    std::string outbound_tag;
    uint64_t upload = 0;
    uint64_t download = 0;
    uint64_t last_active = 0;
    bool operator==(const TrafficStat&) const = default;
};

struct OutboundProbe {
    std::optional<PathStats> uplink_path_stats;
    std::optional<PathStats> downlink_path_stats;
    std::string ip;
    std::string loc;
    uint64_t latency = 0;  // microseconds
};

struct MemoryStats {
    uint64_t sum = 0;
    uint64_t samples = 0;
    uint64_t peak = 0;
};

using TagStatsList = std::vector<std::pair<std::string, TagStatsPtr>>;

class Observer {
public:
    // The first registration of a tag wins.
    void register_inbound(const std::string& tag, std::string_view protocol);
    void register_outbound(const std::string& tag, std::string_view protocol);

    RecordPtr add_connection(RecordPtr record, CancelSignal close_handle);
    // Removes the connection and merges its bytes into the traffic table; an unknown id is a no-op.
    void finish_connection(const std::string& id);
    // False when no connection has that id.
    bool close_connection(const std::string& id);
    void close_all_connections();
    void close_outbound_connections(const std::string& tag);
    std::vector<RecordPtr> connections() const;

    TagStatsList inbound_stats() const;
    TagStatsList outbound_stats() const;
    TagStatsPtr inbound_counters(const std::string& tag) const;
    TagStatsPtr outbound_counters(const std::string& tag) const;

    void record_probe(const std::string& tag, uint64_t latency_us, std::string ip, std::string loc,
                      std::optional<PathStats> uplink, std::optional<PathStats> downlink);
    // After a failed trace: an empty probe with latency 0 replaces the last one; no counter moves.
    void store_cleared_probe(const std::string& tag);
    std::optional<OutboundProbe> outbound_probe(const std::string& tag) const;

    // Every entry merged since the previous call; the table is empty afterwards.
    std::vector<TrafficStat> traffic();

    void record_dns(const std::string& domain, const boost::asio::ip::address& address,
                    std::chrono::nanoseconds elapsed);
    void record_route_time(std::chrono::nanoseconds elapsed);
    std::optional<std::string> dns_record(const std::string& domain) const;
    const TrafficCounters& others() const { return *others_; }

    // One report, given this tick's working-set sample (none: no memory line).
    void report_statistics(std::optional<uint64_t> working_set);
    void report_statistics();

private:
    ShardedMap<std::string, TagStatsPtr> inbound_stats_;
    ShardedMap<std::string, TagStatsPtr> outbound_stats_;
    ShardedMap<std::string, std::string> dns_records_;
    ShardedMap<std::string, OutboundProbe> outbound_probes_;
    CountersPtr others_ = std::make_shared<TrafficCounters>();
    ShardedMap<std::string, RecordPtr> connections_;
    ShardedMap<std::string, CancelSignal> close_handles_;
    ShardedMap<std::string, TrafficStat> traffic_;
    std::mutex memory_mutex_;
    MemoryStats memory_;
};
using ObserverPtr = std::shared_ptr<Observer>;

// The start-up step: with observation on, creates the Observer, starts the report task and
// publishes the Observer (a second call keeps the first). Never fails.
Result<void> init_observer(const config::Config& config);
// The process-wide Observer, or none with observation off.
ObserverPtr get_observer();
// Replaces the process-wide Observer; tests only, with no connection in flight.
void set_observer_for_test(ObserverPtr observer);

// A report every `log_interval` seconds (0 counts as 1), the first at once.
boost::asio::awaitable<void> statistics_task(ObserverPtr observer, uint64_t log_interval);
// The section of one statistics map; nothing at all for an empty snapshot.
void report_stat_entries(std::string_view title, const TagStatsList& entries);

}  // namespace korvane::proxy
