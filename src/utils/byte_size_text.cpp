#include "utils/byte_size_text.hpp"

#include <fmt/format.h>

namespace korvane {

std::string format_byte_size(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    // The power is found in integers, so an exact power of 1024 shows as 1.0 of its unit.
    static constexpr char kUnits[] = "KMGTPE";
    int k = 0;
    uint64_t scale = 1024;
    while (k < 5 && bytes / scale >= 1024) {
        scale *= 1024;
        ++k;
    }
    return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(scale), kUnits[k]);
}

}  // namespace korvane
