/*
 * Builds the JSON for observations, connections, traffic and traces from live counters, records
 * and probe results. observe_summary_json makes objects keyed by tag through observation_json,
 * while outbounds_json makes an array; both take group data from put_group_data, and in both a
 * probe's latency replaces the measured average. ordered_json keeps insertion order, so the order
 * of the assignments is the order of the keys in the answer. Nothing is cached here: each call
 * reads the figures anew.
 */
#include "api/observe_json.hpp"

#include "api/core_api.hpp"
#include "proxy/outbound/selector.hpp"

namespace korvane::api {

using nlohmann::ordered_json;

namespace {

// "outbounds" and "selected_node": the members and the choice of a group, null otherwise.
void put_group_data(ordered_json& j, const proxy::OutboundPtr& outbound) {
    // A null outbound and one that is not a selector take the same branch, so inbound entries,
    // which pass nullptr, still carry both keys.
    auto group = outbound ? outbound->as_selector() : nullptr;
    if (!group) {
        j["outbounds"] = nullptr;
        j["selected_node"] = nullptr;
        return;
    }
    j["outbounds"] = group->member_names();
    auto selected = group->selected_name();
    // Both arms are wrapped in ordered_json because a conditional needs one common type, and a
    // string and nullptr have none.
    j["selected_node"] = selected ? ordered_json(*selected) : ordered_json(nullptr);
}

ordered_json observation_json(const proxy::TagStats& stats, uint64_t latency, const std::string& ip,
                              const std::string& loc, const proxy::OutboundPtr& outbound) {
    // Dereferenced without a test: the caller must pass stats whose counters are set.
    const proxy::TrafficCounters& c = *stats.counters;
    ordered_json j;
    j["protocol"] = stats.protocol;
    // The counters are loaded one by one, so under traffic the figures of one entry may belong to
    // slightly different moments.
    j["tcp_conns"] = c.current_tcp.load();
    j["udp_sessions"] = c.current_udp.load();
    j["upload"] = c.upload.load();
    j["download"] = c.download.load();
    j["latency"] = latency;
    j["ip"] = ip;
    j["loc"] = loc;
    put_group_data(j, outbound);
    return j;
}

}  // namespace

ordered_json path_stats_json(const std::optional<proxy::PathStats>& stats) {
    if (!stats) return nullptr;
    return *stats;
}

ordered_json trace_result_json(const TraceResult& trace) {
    return ordered_json{{"ip", trace.ip},
                        {"loc", trace.loc},
                        {"duration_ms", trace.duration_ms},
                        {"uplink_path_stats", path_stats_json(trace.uplink_path_stats)},
                        {"downlink_path_stats", path_stats_json(trace.downlink_path_stats)}};
}

ordered_json connection_info_json(const proxy::ConnectionRecord& r) {
    ordered_json j;
    j["id"] = r.id;
    j["inbound_tag"] = r.inbound_tag;
    j["outbound_tag"] = r.outbound_tag;
    // The test is for presence, not value: a match on rule 0 is written as 0, and only a
    // connection without a matched rule gives null.
    j["matched_rule_index"] = r.matched_rule_index ? ordered_json(*r.matched_rule_index) : ordered_json(nullptr);
    j["dst"] = r.dst.to_string();
    j["ip"] = r.ip.to_string();
    j["is_fakeip"] = r.is_fakeip;
    j["is_udp"] = r.is_udp;
    j["upload"] = r.upload.load();
    j["download"] = r.download.load();
    j["start_time"] = r.start_time;
    return j;
}

ordered_json traffic_entry_json(const proxy::TrafficStat& t) {
    return ordered_json{{"domain", t.domain},         {"ip", t.ip},
                        {"outbound_tag", t.outbound_tag}, {"upload", t.upload},
                        {"download", t.download},     {"last_active", t.last_active}};
}

ordered_json observe_summary_json(const proxy::Observer& observer, uint64_t memory_usage) {
    // Created as an object so that an observer without inbounds gives {} and not null.
    ordered_json inbounds = ordered_json::object();
    for (const auto& [tag, stats] : observer.inbound_stats())
        inbounds[tag] = observation_json(*stats, 0, {}, {}, nullptr);
    ordered_json outbounds = ordered_json::object();
    for (const auto& [tag, stats] : observer.outbound_stats()) {
        auto probe = observer.outbound_probe(tag);
        // The average is only a stand-by for a missing probe: with a probe of 1500 and an average
        // of 900 the entry shows 1500.
        uint64_t latency = probe ? probe->latency : stats->counters->avg_latency_us();
        // A named empty string keeps both arms of the conditionals below lvalues, so the reference
        // parameters bind without copying the probe's strings.
        static const std::string kNone;
        outbounds[tag] = observation_json(*stats, latency, probe ? probe->ip : kNone, probe ? probe->loc : kNone,
                                          find_outbound(tag));
    }
    const proxy::TrafficCounters& others = observer.others();
    return ordered_json{{"inbounds", std::move(inbounds)},
                        {"outbounds", std::move(outbounds)},
                        {"dns_avg_time_us", others.avg_dns_time_us()},
                        {"route_avg_time_us", others.avg_route_time_us()},
                        {"memory_usage", memory_usage}};
}

ordered_json outbounds_json(const proxy::Observer& observer,
                            const std::vector<std::pair<std::string, proxy::OutboundPtr>>& entries) {
    // An explicit array, so that no entries give [] and not null.
    ordered_json out = ordered_json::array();
    for (const auto& [tag, outbound] : entries) {
        uint64_t latency = 0;
        // The average goes in first and the probe below overwrites it; an outbound with neither
        // keeps 0.
        if (auto stats = observer.outbound_counters(tag)) latency = stats->counters->avg_latency_us();
        std::string ip, loc;
        std::optional<proxy::PathStats> up, down;
        if (auto probe = observer.outbound_probe(tag)) {
            latency = probe->latency;
            ip = std::move(probe->ip);
            loc = std::move(probe->loc);
            up = probe->uplink_path_stats;
            down = probe->downlink_path_stats;
        }
        ordered_json j;
        j["tag"] = tag;
        // put_group_data accepts a null outbound but this call does not: every entry must hold
        // one.
        j["protocol"] = std::string(outbound->protocol());
        j["latency"] = latency;
        j["ip"] = std::move(ip);
        j["loc"] = std::move(loc);
        put_group_data(j, outbound);
        j["uplink_path_stats"] = path_stats_json(up);
        j["downlink_path_stats"] = path_stats_json(down);
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace korvane::api
