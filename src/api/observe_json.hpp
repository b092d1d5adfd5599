#pragma once
// The JSON answers of the observation, connection, traffic and trace routes, each with its keys
// in the order clients read them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/trace_probe.hpp"
#include "config/config.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/outbound/outbound.hpp"

namespace korvane::api {

// null without figures.
nlohmann::ordered_json path_stats_json(const std::optional<proxy::PathStats>& stats);

nlohmann::ordered_json trace_result_json(const TraceResult& trace);
nlohmann::ordered_json connection_info_json(const proxy::ConnectionRecord& record);
nlohmann::ordered_json traffic_entry_json(const proxy::TrafficStat& stat);

// GET /observe: every inbound and outbound entry of `observer`, group data from the registry.
nlohmann::ordered_json observe_summary_json(const proxy::Observer& observer, uint64_t memory_usage);

// GET /outbounds: one element per registry entry, in the order given.
nlohmann::ordered_json outbounds_json(const proxy::Observer& observer,
                                      const std::vector<std::pair<std::string, proxy::OutboundPtr>>& entries);

}  // namespace korvane::api
