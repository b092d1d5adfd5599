/*
 * Gathers system, processor, memory and disk figures from the text under /proc, /sys and /etc and
 * from a few system calls. The parsers take text, not paths, and an unreadable file reaches them
 * as empty text, so it ends in zeros or empty lists, not in an error. Processor usage needs two
 * readings, so the sampler keeps the last counters and reports the change since then. The disk
 * list also lives across refreshes, which add new mounts to it.
 */
#include <algorithm>
#include <charconv>
#include <set>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/linux/proc_text.hpp"
#include "platform/read_whole_file.hpp"
#include "platform/system_info.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace korvane::platform {

namespace fs = std::filesystem;

namespace {

// A failed read looks the same as an empty file; os_info and CpuSampler take the empty string as
// the sign to try another source.
std::string read_text(const fs::path& path) {
    auto read = read_whole_file(path);
    if (auto* bytes = std::get_if<std::string>(&read)) return std::move(*bytes);
    return {};
}

// Stops at the first character that is not a digit. Text without leading digits, or a number too
// large for 64 bits, leaves v at 0.
uint64_t to_u64(std::string_view s) {
    uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Undoes the octal escapes the kernel writes for blanks in mount entries: \040 becomes 0*64 + 4*8
// + 0 = 32, a space. A backslash without three octal digits after it is kept as it is.
std::string unescape_mount(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto oct = [](char c) { return c >= '0' && c <= '7'; };
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    for (auto line : linux_proc::split_lines(text)) {
        // The '=' must follow the key at once, so a longer name that merely begins with the key
        // does not match.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return utf8_lossy(v);
    }
    return std::nullopt;
}

// The whole disk behind a block device: the partition's parent, else the device itself.
std::optional<DiskKind> kind_of(const std::string& device) {
    std::error_code ec;
    fs::path real = fs::canonical(device, ec);
    if (ec) return std::nullopt;
    fs::path node = fs::path("/sys/class/block") / real.filename();
    // A partition has no queue directory of its own. The resolved path of sda1 ends in sda/sda1,
    // so its parent is the disk.
    if (fs::exists(node / "partition", ec)) node = fs::canonical(node, ec).parent_path();
    std::string rotational = read_text(node / "queue" / "rotational");
    if (rotational.starts_with("1")) return DiskKind::Hdd;
    if (rotational.starts_with("0")) return DiskKind::Ssd;
    return std::nullopt;
}

// When statvfs fails, the figures already in the entry stay.
void read_disk(DiskFigure& disk) {
    struct statvfs st {};
    if (::statvfs(disk.mount_point.c_str(), &st) == 0) {
        // Block counts are in units of f_frsize, not f_bsize. f_bavail leaves out the blocks
        // reserved for root.
        disk.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
        disk.available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
}

}  // namespace

namespace linux_proc {

std::vector<CpuLine> parse_proc_stat(std::string_view text) {
    std::vector<CpuLine> out;
    for (auto line : split_lines(text)) {
        auto f = split_fields(line);
        // The bare "cpu" line, three characters long, is the sum over the processors and is
        // skipped.
        if (f.empty() || !f[0].starts_with("cpu") || f[0].size() == 3) continue;
        CpuLine cpu{std::string(f[0]), {}};
        // user nice system idle iowait irq softirq steal; guest time is already inside user.
        for (size_t i = 1; i < f.size() && i <= 8; ++i) {
            uint64_t v = to_u64(f[i]);
            cpu.times.total += v;
            // Fields 4 and 5 are idle and iowait: they count towards the total but not as busy.
            if (i != 4 && i != 5) cpu.times.busy += v;
        }
        out.push_back(std::move(cpu));
    }
    return out;
}

// From busy 200 of 1000 to busy 250 of 1100 gives 50 * 100 / 100 = 50 percent.
float usage_between(const CpuSampler::Times& before, const CpuSampler::Times& after) {
    // Also keeps the unsigned subtractions below from wrapping and the division from meeting zero.
    if (after.total <= before.total || after.busy < before.busy) return 0;
    double busy = static_cast<double>(after.busy - before.busy);
    double total = static_cast<double>(after.total - before.total);
    double pct = busy * 100.0 / total;
    return static_cast<float>(pct > 100.0 ? 100.0 : pct);
}

std::vector<uint64_t> parse_cpuinfo_mhz(std::string_view text) {
    std::vector<uint64_t> out;
    for (auto line : split_lines(text)) {
        if (!line.starts_with("cpu MHz")) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view v = trim_ascii_space(line.substr(colon + 1));
        // Drops the fraction: "2400.123" gives 2400. Without a point, find returns npos and substr
        // takes the whole value.
        out.push_back(to_u64(v.substr(0, v.find('.'))));
    }
    return out;
}

MemoryFigures parse_meminfo(std::string_view text) {
    MemoryFigures m;
    uint64_t swap_free = 0;
    bool have_available = false;
    uint64_t free = 0;
    for (auto line : split_lines(text)) {
        auto f = split_fields(line);
        if (f.size() < 2) continue;
        uint64_t bytes = to_u64(f[1]) * (f.size() > 2 && f[2] == "kB" ? 1024 : 1);
        if (f[0] == "MemTotal:") m.total = bytes;
        else if (f[0] == "MemAvailable:") m.available = bytes, have_available = true;
        else if (f[0] == "MemFree:") free = bytes;
        else if (f[0] == "SwapTotal:") m.swap_total = bytes;
        else if (f[0] == "SwapFree:") swap_free = bytes;
    }
    // Kernels before 3.14 have no MemAvailable.
    if (!have_available) m.available = free;
    if (m.available > m.total) m.available = m.total;
    // The comparison keeps the unsigned difference from wrapping if free exceeds the total.
    m.swap_used = swap_free < m.swap_total ? m.swap_total - swap_free : 0;
    return m;
}

std::vector<MountLine> parse_mounts(std::string_view text) {
    std::vector<MountLine> out;
    std::set<std::string> seen;
    for (auto line : split_lines(text)) {
        auto f = split_fields(line);
        if (f.size() < 3 || !f[0].starts_with("/dev/")) continue;
        MountLine m{unescape_mount(f[0]), unescape_mount(f[1]), unescape_mount(f[2])};
        // The first line for a mount point wins. A device mounted in several places still gives
        // one entry for each place.
        if (!seen.insert(m.mount_point).second) continue;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace linux_proc

OsInfo os_info() {
    OsInfo info;
    std::string release = read_text("/etc/os-release");
    if (release.empty()) release = read_text("/usr/lib/os-release");
    info.os_name = os_release_value(release, "NAME");
    info.os_version = os_release_value(release, "VERSION_ID");
    struct utsname u {};
    if (::uname(&u) == 0) {
        info.kernel_version = utf8_lossy(u.release);
        // The kernel's own name stands in when os-release gave no NAME.
        if (!info.os_name) info.os_name = utf8_lossy(u.sysname);
    }
    char host[256] = {};
    // The buffer is zeroed and its last byte withheld, so a name that was cut short still ends in
    // a null.
    if (::gethostname(host, sizeof host - 1) == 0) info.host_name = utf8_lossy(host);
    return info;
}

uint64_t uptime_secs() {
    std::string text = read_text("/proc/uptime");
    return to_u64(text.substr(0, text.find('.')));
}

CpuSampler::CpuSampler() {
    auto lines = linux_proc::parse_proc_stat(read_text("/proc/stat"));
    auto mhz = linux_proc::parse_cpuinfo_mhz(read_text("/proc/cpuinfo"));
    // cpuinfo speeds are matched by position, the scaling files by name. The latter hold kHz:
    // 2400000 / 1000 = 2400 MHz.
    for (size_t i = 0; i < lines.size(); ++i) {
        CpuFigure cpu{lines[i].name, 0, 0};
        std::string khz = read_text(fs::path("/sys/devices/system/cpu") / lines[i].name / "cpufreq/scaling_cur_freq");
        if (!khz.empty()) {
            cpu.frequency_mhz = to_u64(trim_ascii_space(khz)) / 1000;
        } else if (i < mhz.size()) {
            cpu.frequency_mhz = mhz[i];
        }
        cpus_.push_back(std::move(cpu));
        // cpus_ and last_ grow together; refresh_usage relies on the same index meaning the same
        // processor in both.
        last_.push_back(lines[i].times);
    }
}

// Usage covers the time since the previous call, or since construction for the first one.
void CpuSampler::refresh_usage() {
    auto lines = linux_proc::parse_proc_stat(read_text("/proc/stat"));
    // The processors listed at construction stay; a CPU taken offline reads as idle.
    for (size_t i = 0; i < cpus_.size(); ++i) {
        CpuSampler::Times now = last_[i];
        for (const auto& line : lines) {
            // Matched by name, because the lines shift when a processor drops out of /proc/stat.
            if (line.name == cpus_[i].name) now = line.times;
        }
        cpus_[i].usage = linux_proc::usage_between(last_[i], now);
        last_[i] = now;
    }
}

MemoryFigures memory_figures() { return linux_proc::parse_meminfo(read_text("/proc/meminfo")); }

DiskList::DiskList() { refresh(); }

// Entries are never removed, and the name, file system and kind are set only when a mount point
// first appears.
void DiskList::refresh() {
    std::set<std::string> mounted;
    for (auto& mount : linux_proc::parse_mounts(read_text("/proc/self/mounts"))) {
        mounted.insert(utf8_lossy(mount.mount_point));
        auto it = std::find_if(disks_.begin(), disks_.end(),
                               [&](const DiskFigure& d) { return d.mount_point == mount.mount_point; });
        if (it == disks_.end()) {
            DiskFigure disk;
            disk.name = utf8_lossy(mount.device);
            disk.mount_point = utf8_lossy(mount.mount_point);
            disk.file_system = utf8_lossy(mount.file_system);
            if (auto kind = kind_of(mount.device)) disk.kind = *kind;
            disks_.push_back(std::move(disk));
        }
    }
    for (auto& disk : disks_) {
        // Once unmounted, the path may be a plain directory, and statvfs would report the file
        // system around it. Such an entry keeps its last figures.
        if (mounted.count(disk.mount_point)) read_disk(disk);
    }
}

}  // namespace korvane::platform
