#pragma once
// The text side of the trace and request probes: reading a trace answer and the response headers
// a client may see.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::api {

struct TraceAnswer {
    std::string ip;
    std::string loc;
};
// The last "ip" and "loc" of key=value lines; none unless both are non-empty.
std::optional<TraceAnswer> parse_trace_answer(std::string_view body);

// One value per name, the last one whose bytes are visible ASCII or tab; the rest are left out.
nlohmann::ordered_json visible_headers(const std::multimap<std::string, std::string>& headers);

}  // namespace korvane::api
