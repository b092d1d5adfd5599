#pragma once
// Figures of the machine for the management server's dashboard: the operating system, the load
// and frequency of each processor, memory and swap, and the mounted disks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

struct OsInfo {
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::optional<std::string> kernel_version;
    std::optional<std::string> host_name;
};
// Texts are UTF-8 (invalid bytes replaced).
OsInfo os_info();
uint64_t uptime_secs();

struct CpuFigure {
    std::string name;
    float usage = 0;  // percent since the previous refresh
    uint64_t frequency_mhz = 0;
};

// The logical processors, with their load measured between two refreshes.
class CpuSampler {
public:
    // Lists the processors and reads their frequency and first counters.
    CpuSampler();
    // The load of each processor since the previous refresh (or since construction).
    void refresh_usage();
    const std::vector<CpuFigure>& cpus() const { return cpus_; }

    // The busy and total time counters of one processor.
    struct Times {
        uint64_t busy = 0;
        uint64_t total = 0;
    };

private:
    std::vector<CpuFigure> cpus_;
    std::vector<Times> last_;
};

struct MemoryFigures {
    uint64_t total = 0;
    uint64_t available = 0;
    uint64_t swap_total = 0;
    uint64_t swap_used = 0;
};
MemoryFigures memory_figures();

enum class DiskKind { Hdd, Ssd, Unknown };

struct DiskFigure {
    std::string name;
    std::string mount_point;
    std::string file_system;
    DiskKind kind = DiskKind::Unknown;
    int kind_code = -1;  // the code behind Unknown
    uint64_t total = 0;
    uint64_t available = 0;
};

// The mounted volumes. A refresh finds new ones and reads every listed one again; one no longer
// mounted keeps its last figures.
class DiskList {
public:
    DiskList();
    void refresh();
    const std::vector<DiskFigure>& disks() const { return disks_; }

private:
    std::vector<DiskFigure> disks_;
};

}  // namespace korvane::platform
