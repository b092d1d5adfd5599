/*
 * Turns a duration text into milliseconds by cutting off the unit and multiplying the remaining
 * number by it.
 */
#include "utils/parse_duration.hpp"

#include <cstdint>
#include <limits>

#include "utils/text.hpp"
#include "utils/unsigned_decimal.hpp"

namespace korvane {

std::chrono::milliseconds parse_duration(std::string_view text) {
    text = trim_ascii_space(text);
    uint64_t unit_ms = 1000;
    // Tested before the single letters, or "1500ms" would lose only its "s" and leave "1500m" as
    // the count.
    if (text.ends_with("ms")) {
        unit_ms = 1;
        text.remove_suffix(2);
    } else if (text.empty()) {
        return {};
    } else if (text.back() == 'h' || text.back() == 'm' || text.back() == 's') {
        unit_ms = text.back() == 'h' ? 3'600'000 : text.back() == 'm' ? 60'000 : 1000;
        text.remove_suffix(1);
    }
    const auto count = parse_unsigned_decimal(text).value;
    if (!count) return {};
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    // Dividing the limit avoids a product that could wrap around before it is compared.
    if (*count > kMax / unit_ms) return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*count * unit_ms));
}

}  // namespace korvane
