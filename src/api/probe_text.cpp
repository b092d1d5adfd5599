/*
 * Picks two values out of a key=value text body, and turns a header map into a JSON object that
 * holds only printable values.
 */
#include "api/probe_text.hpp"

#include <algorithm>

#include "utils/text.hpp"


namespace korvane::api {

std::optional<TraceAnswer> parse_trace_answer(std::string_view body) {
    TraceAnswer out;
    while (!body.empty()) {
        auto nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        // The last line may lack a newline; the body then becomes empty and the loop ends.
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the first "=" splits the line, so "loc=a=b" gives the value "a=b"; lines without
        // one are skipped.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim_ascii_space(line.substr(0, eq));
        std::string_view value = trim_ascii_space(line.substr(eq + 1));
        if (key == "ip") out.ip = value;
        if (key == "loc") out.loc = value;
    }
    if (out.ip.empty() || out.loc.empty()) return std::nullopt;
    return out;
}

nlohmann::ordered_json visible_headers(const std::multimap<std::string, std::string>& headers) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, value] : headers) {
        bool visible = std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return c == '\t' || (c >= 32 && c <= 126);
        });
        // A multimap keeps equal keys in insertion order, so each assignment replaces an earlier
        // visible value of that name.
        if (visible) out[name] = value;
    }
    return out;
}

}  // namespace korvane::api
