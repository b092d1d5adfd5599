// The readers of /proc behind the system figures, from sample texts, and the figures of this
// machine read through them.

#include "platform/system_info.hpp"

#include <gtest/gtest.h>

#include "platform/linux/proc_text.hpp"

namespace korvane::platform {
namespace {

using namespace linux_proc;

// A newline ends a line rather than separating two, so "a\n" is one line while an empty line in
// between is kept. Only spaces and tabs part fields; a carriage return or vertical tab stays in
// the text.
TEST(ProcText, LinesAndFields) {
    using Views = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        Views lines;
    } line_cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"a\r\nb\n\n", {"a\r", "b", ""}},
    };
    for (const auto& c : line_cases) EXPECT_EQ(split_lines(c.text), c.lines) << '"' << c.text << '"';
    struct FieldCase {
        std::string_view line;
        Views fields;
    } field_cases[] = {
        {"", {}},
        {" \t ", {}},
        {"cpu0 5\t\t0  7", {"cpu0", "5", "0", "7"}},
        {"\tMemTotal:  1000 kB ", {"MemTotal:", "1000", "kB"}},
        {"a\rb\vc", {"a\rb\vc"}},
    };
    for (const auto& c : field_cases) EXPECT_EQ(split_fields(c.line), c.fields) << '"' << c.line << '"';
}

TEST(ProcText, ProcessorCountersAndLoad) {
    // The summed cpu line and the intr line are skipped. For cpu1 the total is 5+1+4+30+10 = 50,
    // and taking off idle 30 and iowait 10 leaves 10 busy.
    auto lines = parse_proc_stat(
        "cpu  10 0 10 80 0 0 0 0 0 0\n"
        "cpu0 5 0 5 40 0 0 0 0 0 0\n"
        "cpu1 5 1 4 30 10 0 0 0 3 0\n"
        "intr 1 2 3\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "cpu0");
    EXPECT_EQ(lines[0].times.busy, 10u);
    EXPECT_EQ(lines[0].times.total, 50u);
    // iowait is idle time; guest time is already counted in user time.
    EXPECT_EQ(lines[1].times.busy, 10u);
    EXPECT_EQ(lines[1].times.total, 50u);
    // Busy grows by 25 while the total grows by 50, so 50 percent. Equal readings must not divide
    // by zero, and counters that went backwards give 0 instead of wrapping around.
    EXPECT_FLOAT_EQ(usage_between({10, 50}, {35, 100}), 50.0f);
    EXPECT_FLOAT_EQ(usage_between({10, 50}, {10, 50}), 0.0f);
    EXPECT_FLOAT_EQ(usage_between({10, 50}, {5, 40}), 0.0f);
    EXPECT_EQ(parse_cpuinfo_mhz("processor\t: 0\ncpu MHz\t\t: 2096.012\n\nprocessor\t: 1\ncpu MHz\t: 800.5\n"),
              (std::vector<uint64_t>{2096, 800}));
}

TEST(ProcText, MemoryNeverUnderflows) {
    // The kB figures become bytes by a factor of 1024; used swap is (50 - 20) * 1024 = 30720.
    auto m = parse_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\nSwapTotal: 50 kB\nSwapFree: 20 kB\n");
    EXPECT_EQ(m.total, 1024000u);
    EXPECT_EQ(m.available, 409600u);
    EXPECT_EQ(m.swap_total, 51200u);
    EXPECT_EQ(m.swap_used, 30720u);
    // More available than total is cut to the total, and more free swap than there is counts as
    // none used.
    auto odd = parse_meminfo("MemTotal: 10 kB\nMemAvailable: 20 kB\nSwapTotal: 0 kB\nSwapFree: 5 kB\n");
    EXPECT_EQ(odd.available, odd.total);
    EXPECT_EQ(odd.swap_used, 0u);
    // Without a MemAvailable line MemFree takes its place: 3 * 1024 = 3072.
    auto old = parse_meminfo("MemTotal: 10 kB\nMemFree: 3 kB\n");
    EXPECT_EQ(old.available, 3072u);
}

TEST(ProcText, MountsOfBlockDevices) {
    auto mounts = parse_mounts(
        "proc /proc proc rw 0 0\n"
        "/dev/vda / ext4 rw 0 0\n"
        "/dev/sdb1 /mnt/my\\040disk vfat rw 0 0\n"
        "/dev/vda / ext4 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n");
    // The two lines for /dev/vda count once, proc and tmpfs drop out, and the octal escape \040
    // turns back into a space.
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].device, "/dev/vda");
    EXPECT_EQ(mounts[0].file_system, "ext4");
    EXPECT_EQ(mounts[1].mount_point, "/mnt/my disk");
}

// The figures differ between machines, so only bounds are checked.
TEST(SystemInfo, ThisMachine) {
    CpuSampler cpus;
    EXPECT_FALSE(cpus.cpus().empty());
    cpus.refresh_usage();
    for (const auto& c : cpus.cpus()) {
        EXPECT_GE(c.usage, 0.0f);
        EXPECT_LE(c.usage, 100.0f);
    }
    auto m = memory_figures();
    EXPECT_GT(m.total, 0u);
    EXPECT_LE(m.available, m.total);
    EXPECT_LE(m.swap_used, m.swap_total);
    EXPECT_TRUE(os_info().kernel_version);
    EXPECT_GT(uptime_secs(), 0u);
    DiskList disks;
    // Passes on an empty list too, since a container may have no block device mounted.
    for (const auto& d : disks.disks()) EXPECT_LE(d.available, d.total) << d.mount_point;
}

}  // namespace
}  // namespace korvane::platform
