#pragma once
// Readers of the /proc texts behind the system figures: pure functions, tested with samples.

#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.hpp"

namespace korvane::platform::linux_proc {

// The lines of a kernel text, cut at each LF; a last LF starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// The fields of one line, between runs of blanks and tabs.
std::vector<std::string_view> split_fields(std::string_view line);

struct CpuLine {
    std::string name;  // "cpu0"
    CpuSampler::Times times;
};
// The per-processor lines of /proc/stat ("cpuN ..."), in their order; the summary line is skipped.
std::vector<CpuLine> parse_proc_stat(std::string_view text);
// Percent busy between two samples; 0 when no time passed or the counters went back.
float usage_between(const CpuSampler::Times& before, const CpuSampler::Times& after);
// The "cpu MHz" of each processor block of /proc/cpuinfo, in order.
std::vector<uint64_t> parse_cpuinfo_mhz(std::string_view text);
// /proc/meminfo; swap in use never exceeds the swap there is.
MemoryFigures parse_meminfo(std::string_view text);

struct MountLine {
    std::string device;
    std::string mount_point;
    std::string file_system;
};
// /proc/self/mounts with its octal escapes (\040 for a blank) decoded; only block devices
// (/dev/...), each mount point once.
std::vector<MountLine> parse_mounts(std::string_view text);

}  // namespace korvane::platform::linux_proc
