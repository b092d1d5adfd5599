#include "platform/process_memory.hpp"

#include <cstdio>

#include <unistd.h>

namespace korvane::platform {

std::optional<uint64_t> process_memory_usage() {
    // statm: total and resident size in pages; a short read of a tiny proc file.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return std::nullopt;
    unsigned long long total = 0, resident = 0;
    int n = std::fscanf(f, "%llu %llu", &total, &resident);
    std::fclose(f);
    long page = sysconf(_SC_PAGESIZE);
    if (n != 2 || page <= 0) return std::nullopt;
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

}  // namespace korvane::platform
