#include "api/probe_text.hpp"

#include <algorithm>

#include "config/utf8.hpp"

namespace korvane::api {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Bytes after `lead` that still fit a sequence it starts, so a cut sequence is replaced once.
size_t fitting_prefix(std::string_view s, size_t i) {
    auto lead = static_cast<unsigned char>(s[i]);
    size_t need = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xC2 && lead <= 0xDF ? 1 : 0;
    size_t n = 1;
    for (size_t k = 0; k < need && i + n < s.size(); ++k, ++n) {
        auto c = static_cast<unsigned char>(s[i + n]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 0 && lead == 0xE0) lo = 0xA0;
        if (k == 0 && lead == 0xED) hi = 0x9F;
        if (k == 0 && lead == 0xF0) lo = 0x90;
        if (k == 0 && lead == 0xF4) hi = 0x8F;
        if (c < lo || c > hi) break;
    }
    return n;
}

}  // namespace

std::optional<TraceAnswer> parse_trace_answer(std::string_view body) {
    TraceAnswer out;
    while (!body.empty()) {
        auto nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (key == "ip") out.ip = value;
        if (key == "loc") out.loc = value;
    }
    if (out.ip.empty() || out.loc.empty()) return std::nullopt;
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        size_t n = config::utf8_sequence(bytes, i, cp);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += fitting_prefix(bytes, i);
        }
    }
    return out;
}

nlohmann::ordered_json visible_headers(const std::multimap<std::string, std::string>& headers) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, value] : headers) {
        bool visible = std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return c == '\t' || (c >= 32 && c <= 126);
        });
        if (visible) out[name] = value;
    }
    return out;
}

}  // namespace korvane::api
