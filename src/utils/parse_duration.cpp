#include "utils/parse_duration.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "utils/text.hpp"

namespace korvane {

namespace {

std::optional<uint64_t> parse_count(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::chrono::milliseconds parse_duration(std::string_view text) {
    text = trim_ascii_space(text);
    uint64_t unit_ms = 1000;
    if (text.ends_with("ms")) {
        unit_ms = 1;
        text.remove_suffix(2);
    } else if (text.empty()) {
        return {};
    } else if (text.back() == 'h' || text.back() == 'm' || text.back() == 's') {
        unit_ms = text.back() == 'h' ? 3'600'000 : text.back() == 'm' ? 60'000 : 1000;
        text.remove_suffix(1);
    }
    const auto count = parse_count(text);
    if (!count) return {};
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    if (*count > kMax / unit_ms) return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*count * unit_ms));
}

}  // namespace korvane
