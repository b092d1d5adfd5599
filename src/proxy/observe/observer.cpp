/*
 * Keeps the live statistics in maps keyed by tag, domain, destination or connection id. A
 * connection enters through add_connection, counts its bytes on its own record, and leaves through
 * finish_connection, which folds those bytes into the per-destination table that traffic() drains.
 * Closing only fires the stored CancelSignal; the record stays listed until finish_connection
 * removes it. init_observer publishes one process-wide Observer and starts the periodic report,
 * which reads the same counters the writers add to. Counters are read one by one, so figures in a
 * report may be moments apart.
 */
#include "proxy/observe/observer.hpp"

#include <array>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/process_memory.hpp"
#include "utils/byte_size_text.hpp"
#include "utils/clock.hpp"
#include "utils/duration_text.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane::proxy::observe";

// OpenSSL's generator asks for the process id at every call (a system call, to notice a fork):
// each thread draws for 64 ids at once.
bool draw_id_bytes(std::array<unsigned char, 16>& b) {
    constexpr size_t kIds = 64;
    thread_local std::array<unsigned char, 16 * kIds> pool;
    // Starting at kIds marks the pool as used up, so the first call on every thread fills it.
    thread_local size_t used = kIds;
    if (used == kIds) {
        // On failure `used` still equals kIds, so the next call tries the generator again instead
        // of handing out stale bytes.
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return false;
        used = 0;
    }
    std::memcpy(b.data(), pool.data() + 16 * used, 16);
    // Nothing drawn stays behind once handed out.
    std::memset(pool.data() + 16 * used, 0, 16);
    // The slot index moves on only after the copy and the wipe; at 64 the next call refills the
    // pool.
    ++used;
    return true;
}

// Sixteen bytes become 36 characters: 32 hex digits and 4 hyphens. Version and variant are stamped
// last, so ids from the pool and from the fallback have the same form.
std::string new_connection_id() {
    std::array<unsigned char, 16> b{};
    if (!draw_id_bytes(b)) {
        // The pool never runs dry on Linux; a fallback keeps ids distinct regardless.
        static std::atomic<uint64_t> seq{0};
        // Only the first eight bytes are filled here, lowest byte first; the other eight stay zero
        // from the initializer, apart from the variant bits set below.
        uint64_t n = seq.fetch_add(1) ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    // Keeps the low four bits and forces the high four to 4: 0xAB becomes 0x4B. The next line
    // keeps six bits and sets the top two to 10, so 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

// The count is loaded once, so the value tested for zero is the one divided by, even while writers
// add. The division rounds down: a sum of 10 over 4 samples gives 2.
uint64_t ratio(const WorkerCounter& sum, const WorkerCounter& count) {
    uint64_t n = count.load();
    return n == 0 ? 0 : sum.load() / n;
}

// A negative duration counts as 0; cast to unsigned it would become an enormous value and ruin the
// running sum. Fractions are dropped, so 1999 ns counts as 1 µs.
uint64_t whole_micros(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000;
}

std::string micros_text(uint64_t us) {
    return format_duration(std::chrono::microseconds(static_cast<int64_t>(us)));
}

// The tag and protocol are fixed once built, but the counters sit behind their own pointer and
// stay writable through the const TagStats.
TagStatsPtr make_tag_stats(const std::string& tag, std::string_view protocol) {
    return std::make_shared<const TagStats>(TagStats{tag, std::string(protocol), std::make_shared<TrafficCounters>()});
}

// Published once; tests may swap it while nothing routes.
std::atomic<std::shared_ptr<Observer>> g_observer;

}  // namespace

uint64_t TrafficCounters::avg_latency_us() const { return ratio(latency_us, latency_count); }
uint64_t TrafficCounters::avg_dns_time_us() const { return ratio(dns_time_us, dns_count); }
uint64_t TrafficCounters::avg_route_time_us() const { return ratio(route_time_us, route_count); }

ConnectionRecord::ConnectionRecord(std::string inbound_tag_, std::string outbound_tag_,
                                   std::optional<uint64_t> matched_rule_index_, TargetAddr dst_, TargetAddr ip_,
                                   bool is_fakeip_, bool is_udp_)
    : id(new_connection_id()),
      inbound_tag(std::move(inbound_tag_)),
      outbound_tag(std::move(outbound_tag_)),
      matched_rule_index(matched_rule_index_),
      dst(std::move(dst_)),
      ip(std::move(ip_)),
      is_fakeip(is_fakeip_),
      is_udp(is_udp_),
      start_time(now_unix_secs()) {}

void Observer::register_inbound(const std::string& tag, std::string_view protocol) {
    inbound_stats_.insert_if_absent(tag, make_tag_stats(tag, protocol));
}

void Observer::register_outbound(const std::string& tag, std::string_view protocol) {
    outbound_stats_.insert_if_absent(tag, make_tag_stats(tag, protocol));
}

RecordPtr Observer::add_connection(RecordPtr record, CancelSignal close_handle) {
    // The handle first: a connection that can be listed can also be closed.
    close_handles_.insert(record->id, std::move(close_handle));
    connections_.insert(record->id, record);
    return record;
}

// Removing the record decides who does the merge: a repeated call for the same id finds nothing
// and returns, so its bytes are not added twice.
void Observer::finish_connection(const std::string& id) {
    auto removed = connections_.remove(id);
    if (!removed) return;
    close_handles_.remove(id);
    const ConnectionRecord& rec = **removed;
    uint64_t up = rec.upload.load();
    uint64_t down = rec.download.load();
    // A connection that carried nothing leaves no row in the traffic table.
    if (up == 0 && down == 0) return;

    uint64_t now = now_unix_secs();
    std::string key;
    std::string domain;
    std::string ip;
    if (const auto* d = rec.dst.as_domain()) {
        key = domain = fmt::format("{}:{}", d->host, d->port);
    } else {
        // A target that is no domain must be a socket address, which is why the pointer is used
        // without a check.
        const SocketAddr& sa = *rec.dst.as_socket();
        std::string addr_text = sa.ip.to_string();
        ip = sa.to_string();
        // Looks for a name whose recorded address has the same text, walking the DNS records until
        // one matches; returning false stops the walk. A record for a.example and port 443 gives
        // "a.example:443", the same key a connection made by that name gets, so both share one
        // row. If several names share the address, the first one visited is taken.
        dns_records_.visit([&](const std::string& name, const std::string& value) {
            if (value != addr_text) return true;
            domain = fmt::format("{}:{}", name, sa.port);
            return false;
        });
        // Without a name the address itself keeps destinations apart.
        key = domain.empty() ? ip : domain;
    }
    // The first function builds the row for a new key, the second adds to an existing one: a row
    // with 100 bytes up and a connection with 50 more ends at 150. The time is replaced, and so is
    // the outbound tag unless the new one is empty.
    traffic_.upsert(
        key,
        [&] { return TrafficStat{domain, ip, rec.outbound_tag, up, down, now}; },
        [&](TrafficStat& t) {
            t.upload += up;
            t.download += down;
            t.last_active = now;
            if (!rec.outbound_tag.empty()) t.outbound_tag = rec.outbound_tag;
        });
}

// The handle stays in the map, so a second call before the connection has finished also returns
// true. True means a handle was found and fired, not that the connection has already ended.
bool Observer::close_connection(const std::string& id) {
    auto h = close_handles_.get(id);
    if (h) h->cancel();
    return bool(h);
}

void Observer::close_all_connections() {
    close_handles_.visit([](const std::string&, const CancelSignal& h) {
        h.cancel();
        return true;
    });
}

// Ids are gathered first and the handles fired in a second pass, so no cancellation runs inside
// the walk over connections_. The tag compared is the one on the record, which for a group is the
// group's own.
void Observer::close_outbound_connections(const std::string& tag) {
    std::vector<std::string> ids;
    connections_.visit([&](const std::string& id, const RecordPtr& rec) {
        if (rec->outbound_tag == tag) ids.push_back(id);
        return true;
    });
    KLOG_INFO(kLog, "{} connection to delete", ids.size());
    for (const auto& id : ids) {
        auto h = close_handles_.remove(id);
        // The connection finished, or another call took its handle, since the ids were gathered.
        if (!h) continue;
        h->cancel();
        KLOG_INFO(kLog, "Closed connection: {}", id);
    }
}

std::vector<RecordPtr> Observer::connections() const {
    std::vector<RecordPtr> out;
    connections_.visit([&](const std::string&, const RecordPtr& rec) {
        out.push_back(rec);
        return true;
    });
    return out;
}

TagStatsList Observer::inbound_stats() const { return inbound_stats_.snapshot(); }
TagStatsList Observer::outbound_stats() const { return outbound_stats_.snapshot(); }

// An unknown tag yields a null pointer, which callers must test as record_probe does.
TagStatsPtr Observer::inbound_counters(const std::string& tag) const {
    return inbound_stats_.get(tag).value_or(nullptr);
}

TagStatsPtr Observer::outbound_counters(const std::string& tag) const {
    return outbound_stats_.get(tag).value_or(nullptr);
}

// The running average moves only for a registered outbound, while the probe is stored for any tag.
// Probes of 2000 and 4000 µs report an average of 3000, whereas the stored probe holds just the
// latest 4000.
void Observer::record_probe(const std::string& tag, uint64_t latency_us, std::string ip, std::string loc,
                            std::optional<PathStats> uplink, std::optional<PathStats> downlink) {
    if (auto stats = outbound_counters(tag)) {
        stats->counters->latency_us += latency_us;
        stats->counters->latency_count += 1;
    }
    outbound_probes_.insert(tag, OutboundProbe{uplink, downlink, std::move(ip), std::move(loc), latency_us});
}

void Observer::store_cleared_probe(const std::string& tag) { outbound_probes_.insert(tag, OutboundProbe{}); }

std::optional<OutboundProbe> Observer::outbound_probe(const std::string& tag) const {
    return outbound_probes_.get(tag);
}

std::vector<TrafficStat> Observer::traffic() {
    std::vector<TrafficStat> out;
    // The map key is dropped because each row already carries its domain or address text.
    for (auto& [key, stat] : traffic_.drain()) out.push_back(std::move(stat));
    return out;
}

// One address is kept per domain, as text, because finish_connection compares it with the text of
// a connection's address.
void Observer::record_dns(const std::string& domain, const asio::ip::address& address,
                          std::chrono::nanoseconds elapsed) {
    others_->dns_time_us += whole_micros(elapsed);
    others_->dns_count += 1;
    dns_records_.insert(domain, address.to_string());
}

void Observer::record_route_time(std::chrono::nanoseconds elapsed) {
    others_->route_time_us += whole_micros(elapsed);
    others_->route_count += 1;
}

std::optional<std::string> Observer::dns_record(const std::string& domain) const { return dns_records_.get(domain); }

void report_stat_entries(std::string_view title, const TagStatsList& entries) {
    if (entries.empty()) return;
    KLOG_INFO(kLog, "{}:", title);
    for (const auto& [tag, stats] : entries) {
        const TrafficCounters& c = *stats->counters;
        KLOG_INFO(kLog, "  [{}({})]: TCP: {}, UDP: {}, Up: {}, Down: {}, Latency: {}", stats->tag, stats->protocol,
                  c.current_tcp.load(), c.current_udp.load(), format_byte_size(c.upload.load()),
                  format_byte_size(c.download.load()), micros_text(c.avg_latency_us()));
    }
}

void Observer::report_statistics(std::optional<uint64_t> working_set) {
    KLOG_INFO(kLog, "--- Statistics ---");
    report_stat_entries("Inbounds", inbound_stats());
    report_stat_entries("Outbounds", outbound_stats());
    KLOG_INFO(kLog, "Others:");
    KLOG_INFO(kLog, "  [DNS]: {}, [Router]: {}", micros_text(others_->avg_dns_time_us()),
              micros_text(others_->avg_route_time_us()));
    // A missing or zero sample is left out of the totals, so it cannot pull the average down.
    if (working_set && *working_set > 0) {
        uint64_t avg = 0, peak = 0;
        {
            // The lock covers only the arithmetic; the results are copied out and logged after it
            // is released. Samples of 100 and 300 give an average of 200 and a peak of 300.
            std::lock_guard lock(memory_mutex_);
            memory_.sum += *working_set;
            memory_.samples += 1;
            memory_.peak = std::max(memory_.peak, *working_set);
            avg = memory_.sum / memory_.samples;
            peak = memory_.peak;
        }
        KLOG_INFO(kLog, "  [Memory]: Cur: {}, Avg: {}, Peak: {}", format_byte_size(*working_set),
                  format_byte_size(avg), format_byte_size(peak));
    }
    KLOG_INFO(kLog, "--------------------------");
}

void Observer::report_statistics() { report_statistics(platform::process_memory_usage()); }

asio::awaitable<void> statistics_task(ObserverPtr observer, uint64_t log_interval) {
    // A period of 0 cannot drive a ticker; once a second is the closest sound reading.
    const auto period = std::chrono::seconds(std::max<uint64_t>(log_interval, 1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        observer->report_statistics();
        // The deadline advances from the previous deadline, not from the current time, so the time
        // a report takes does not add up as drift. If a report overruns its period, the deadline
        // has already passed and the wait ends at once.
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

Result<void> init_observer(const config::Config& config) {
    if (!config::observation_enabled(config)) return {};
    auto observer = std::make_shared<Observer>();
    std::shared_ptr<Observer> empty;
    // Publishes only if no Observer is set yet. The task is spawned after this succeeds, so a
    // repeated call drops its new Observer and does not start a second reporter.
    if (!g_observer.compare_exchange_strong(empty, observer)) return {};
    spawn_tracked(statistics_task(observer, config.observe->log_interval));
    return {};
}

ObserverPtr get_observer() { return g_observer.load(); }

// A running statistics_task holds its own pointer and goes on reporting the Observer it was
// started with.
void set_observer_for_test(ObserverPtr observer) { g_observer.store(std::move(observer)); }

}  // namespace korvane::proxy
