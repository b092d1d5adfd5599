/*
 * Exercises log files that rotate by size and the set-up that turns a log configuration into a
 * running pipeline. The first tests drive the writer directly, with small limits whose byte counts
 * can be followed by hand. The rest install a real pipeline through init_logging, log with KLOG
 * macros, flush, and then read the file or the captured stream. The environment and the pipeline
 * are process-wide state, so the fixture saves, clears and restores them around each test. A test
 * that sets up logging more than once must reset in between.
 */
#include "bootstrap/logging.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "utils/log.hpp"

namespace korvane::bootstrap {
namespace {

namespace fs = std::filesystem;

// Lies below korvane::bootstrap, so a filter directive for that prefix applies to it while
// korvane::dns stays outside.
constexpr std::string_view kTarget = "korvane::bootstrap::logging_test";

// A missing file reads as an empty string, so tests that care about existence ask the file system
// instead.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line runs.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Owns one fresh directory for the length of a test. Declare it before any writer that works
// inside it, so that the writer is destroyed first.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string and not a
        // constant.
        std::string tmpl = (fs::temp_directory_path() / "korvane-log-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Only the last extension is replaced: a.b.log becomes a.b.log.old, and a name without an
// extension gains one. Consequently proxy.log, proxy.txt and proxy map to the same rotated name.
TEST(SizeRotatingLogWriter, RotatedNameTakesTheLogOldExtension) {
    const std::pair<fs::path, fs::path> cases[] = {
        {"proxy.log", "proxy.log.old"},
        {"proxy.txt", "proxy.log.old"},
        {"proxy", "proxy.log.old"},
        {"/var/log/a.b.log", "/var/log/a.b.log.old"},
    };
    for (const auto& [path, rotated] : cases) EXPECT_EQ(SizeRotatingLogWriter::rotated_path(path), rotated) << path;
}

// Opening an oversized file neither rotates nor truncates it; its 100 bytes just count as the
// current size. The first write finds 100 + 5 above the limit of 50, moves the old content aside
// and starts again at 5.
TEST(SizeRotatingLogWriter, ExistingLargerFileRotatesAtTheFirstLine) {
    TempDir dir;
    fs::path path = dir.path() / "proxy.log";
    write_file(path, std::string(100, 'o'));
    SizeRotatingLogWriter w(path, 50);
    EXPECT_EQ(w.current_size(), 100u);

    ASSERT_TRUE(w.write("line\n").ok());
    w.flush();
    EXPECT_EQ(read_file(dir.path() / "proxy.log.old"), std::string(100, 'o'));
    EXPECT_EQ(read_file(path), "line\n");
    EXPECT_EQ(w.current_size(), 5u);
}

// The limit is inclusive. Ten existing bytes plus ten new ones make exactly 20 and stay in one
// file; one more byte would make 21, so the file is rotated before that byte is written.
TEST(SizeRotatingLogWriter, ExactlyMaxSizeFitsAndOneByteMoreRotates) {
    TempDir dir;
    fs::path path = dir.path() / "proxy";
    write_file(path, "0123456789");
    SizeRotatingLogWriter w(path, 20);
    ASSERT_TRUE(w.write("abcdefghi\n").ok());
    w.flush();
    EXPECT_EQ(read_file(path), "0123456789abcdefghi\n");
    EXPECT_FALSE(fs::exists(dir.path() / "proxy.log.old"));

    ASSERT_TRUE(w.write("z").ok());
    w.flush();
    EXPECT_EQ(read_file(dir.path() / "proxy.log.old"), "0123456789abcdefghi\n");
    EXPECT_EQ(read_file(path), "z");
}

// With a limit of 0 any line is too big for a file that already holds something. Writing b moves a
// aside, and writing c moves b over a, so one older line survives.
TEST(SizeRotatingLogWriter, MaxSizeZeroKeepsOnlyTheLatestLineAndReplacesTheRotatedFile) {
    TempDir dir;
    fs::path path = dir.path() / "proxy.log";
    SizeRotatingLogWriter w(path, 0);
    for (std::string_view line : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(w.write(line).ok());
    w.flush();
    EXPECT_EQ(read_file(path), "c\n");
    EXPECT_EQ(read_file(dir.path() / "proxy.log.old"), "b\n");
}

// The file holds 3 bytes and the line has 12, so the file rotates first. The line still exceeds
// the limit of 4 alone, but it is written whole: lines are never cut to fit.
TEST(SizeRotatingLogWriter, LineLongerThanTheLimitGoesWholeIntoAFreshFile) {
    TempDir dir;
    fs::path path = dir.path() / "proxy.log";
    SizeRotatingLogWriter w(path, 4);
    ASSERT_TRUE(w.write("ab\n").ok());
    ASSERT_TRUE(w.write("hello world\n").ok());
    w.flush();
    EXPECT_EQ(read_file(path), "hello world\n");
    EXPECT_EQ(read_file(dir.path() / "proxy.log.old"), "ab\n");
}

// Construction succeeds although the parent directory is missing, and the error appears at the
// write. The failed line is not kept for later: after the directory is created the file holds just
// the second line.
TEST(SizeRotatingLogWriter, FailedOpenLosesTheLineAndTheNextLineRetries) {
    TempDir dir;
    fs::path path = dir.path() / "later" / "proxy.log";
    SizeRotatingLogWriter w(path, 1000);
    EXPECT_FALSE(w.write("lost\n").ok());
    fs::create_directory(dir.path() / "later");
    ASSERT_TRUE(w.write("kept\n").ok());
    w.flush();
    EXPECT_EQ(read_file(path), "kept\n");
}

// Keeps the two variables and the installed pipeline from leaking between tests.
class InitLoggingTest : public ::testing::Test {
protected:
    // Starts from unset variables, so the developer's own environment cannot change a result.
    void SetUp() override {
        for (const char* name : {kLogFilterVar, kBacktraceVar}) {
            const char* v = std::getenv(name);
            // The value is copied before the variable is unset, because getenv returns a pointer
            // into the environment. An absent variable is stored as nullopt, so that it is unset
            // again later and not restored as an empty string.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
    }
    // Takes the pipeline down before the variables are put back.
    void TearDown() override {
        reset();
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

    // Drops the guard and then the installed pipeline, so the next init starts from nothing. Tests
    // that loop over configurations call it at the end of each round.
    void reset() {
        guard_.reset();
        log::reset_pipeline();
    }

    // Sets up logging and keeps the guard for the test to query. ASSERT leaves just this helper,
    // so after a failure the test itself continues with an empty guard_.
    void init(const config::LogConfig& config) {
        auto guard = init_logging(config);
        ASSERT_TRUE(guard.ok()) << guard.error().one_line();
        guard_.emplace(std::move(guard).value());
    }

    // Gives an unset variable its own text, so it cannot be confused with an empty one.
    static std::string backtrace_var() {
        const char* v = std::getenv(kBacktraceVar);
        return v ? v : "(unset)";
    }

    // A detailed record that writes only to `path`, without colour.
    static config::LogDetailed file_only(const fs::path& path, std::string level = "trace") {
        config::LogDetailed d;
        d.level = std::move(level);
        d.path = path.string();
        d.color = false;
        // Without the copy the file is the sole output, which is why has_console() is false with
        // these records.
        d.stdout_copy = false;
        return d;
    }

    // Variable name and original value, with nullopt for a variable that was not set.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    std::optional<LogGuard> guard_;
};

// The plain form has no backtrace setting of its own, yet it overwrites: the variable starts as
// full and ends as 1. It gives a console and no file.
TEST_F(InitLoggingTest, PlainStringFormFiltersAtThatLevelAndSetsBacktraceOn) {
    ::setenv(kBacktraceVar, "full", 1);
    init(config::LogLevel{"debug"});
    EXPECT_TRUE(log::enabled(log::Level::Debug, kTarget));
    EXPECT_FALSE(log::enabled(log::Level::Trace, kTarget));
    EXPECT_EQ(backtrace_var(), "1");
    EXPECT_TRUE(guard_->has_console());
    EXPECT_FALSE(guard_->has_file());
}

TEST_F(InitLoggingTest, BacktraceVariableFollowsTheRecord) {
    const std::pair<config::BacktraceMode, std::string> cases[] = {
        {config::BacktraceMode::Off, "0"}, {config::BacktraceMode::On, "1"}, {config::BacktraceMode::Full, "full"}};
    for (const auto& [mode, value] : cases) {
        config::LogDetailed d;
        d.level = "info";
        d.backtrace = mode;
        init(d);
        EXPECT_EQ(backtrace_var(), value);
        reset();
    }
}

// Disabling wins over the filter variable: trace would let everything through, yet not even an
// error is enabled. The file is not created, and the backtrace variable keeps the value it had.
TEST_F(InitLoggingTest, DisabledLogsNothingAndLeavesTheEnvironmentAlone) {
    TempDir dir;
    ::setenv(kBacktraceVar, "full", 1);
    ::setenv(kLogFilterVar, "trace", 1);
    config::LogDetailed d = file_only(dir.path() / "proxy.log");
    d.enable = false;
    init(d);
    EXPECT_FALSE(log::enabled(log::Level::Error, kTarget));
    EXPECT_EQ(backtrace_var(), "full");
    EXPECT_FALSE(guard_->has_console());
    EXPECT_FALSE(guard_->has_file());
    EXPECT_FALSE(fs::exists(dir.path() / "proxy.log"));
}

// A valid override replaces the configured level as a whole and is not merged with it. With
// korvane::bootstrap=trace, korvane::dns has no level left, so even its errors are off although
// the configuration said error.
TEST_F(InitLoggingTest, ValidOverrideReplacesTheLevelAndInvalidOneIsIgnoredSilently) {
    ::setenv(kLogFilterVar, "korvane::bootstrap=trace", 1);
    init(config::LogLevel{"error"});
    EXPECT_TRUE(log::enabled(log::Level::Trace, kTarget));
    EXPECT_FALSE(log::enabled(log::Level::Error, "korvane::dns"));
    reset();

    // An unknown level name and an empty value both count as no override. The configured error
    // level then applies: errors pass and warnings do not.
    for (const char* bad : {"korvane=loud", ""}) {
        ::setenv(kLogFilterVar, bad, 1);
        ::testing::internal::CaptureStderr();
        init(config::LogLevel{"error"});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << bad;
        EXPECT_TRUE(log::enabled(log::Level::Error, "korvane::dns")) << bad;
        EXPECT_FALSE(log::enabled(log::Level::Warn, kTarget)) << bad;
        reset();
    }
}

// Directives are judged one by one. The bad half of the list is named on standard error, and the
// good half, info, still takes effect.
TEST_F(InitLoggingTest, InvalidDirectivesOfTheLevelAreSkippedWithANotice) {
    ::testing::internal::CaptureStderr();
    init(config::LogLevel{"info,korvane=loud"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ignoring `korvane=loud`: `loud` is not a level name (trace, debug, info, warn, error, off)\n");
    EXPECT_TRUE(log::enabled(log::Level::Info, kTarget));
}

// When nothing in the list is usable, each bad directive gets its own notice, followed by one line
// about the fallback to info. Level names are case-sensitive, so INFO is refused, and the blank
// after the comma is not part of the next directive, which is quoted as =warn.
TEST_F(InitLoggingTest, ALevelWithoutOneValidDirectiveLeavesTheDefaultInForce) {
    const std::string kNotLevel = "is not a level name (trace, debug, info, warn, error, off)";
    const std::pair<std::string, std::string> cases[] = {
        {"verbose", "ignoring `verbose`: `verbose` " + kNotLevel + "\n"},
        {"korvane=loud", "ignoring `korvane=loud`: `loud` " + kNotLevel + "\n"},
        {"INFO, =warn", "ignoring `INFO`: `INFO` " + kNotLevel + "\nignoring `=warn`: the target before `=` is empty\n"},
    };
    for (const auto& [level, ignored] : cases) {
        ::testing::internal::CaptureStderr();
        init(config::LogLevel{level});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  ignored + "no valid directive in log level `" + level + "`: using the default level `info`\n");
        EXPECT_TRUE(log::enabled(log::Level::Info, kTarget)) << level;
        // A second target shows that the default covers other modules too, not just the one that
        // logs here.
        EXPECT_TRUE(log::enabled(log::Level::Warn, "korvane::config")) << level;
        EXPECT_FALSE(log::enabled(log::Level::Debug, kTarget)) << level;
        reset();
    }
}

// Without a limit the file and its missing parent directories are created during set-up. Colour is
// not reserved for terminals: the escape codes go into the file when the record asks for them.
TEST_F(InitLoggingTest, UnlimitedFileIsCreatedWithItsDirectoriesAndCarriesColour) {
    TempDir dir;
    fs::path path = dir.path() / "a" / "b" / "proxy.log";
    config::LogDetailed d = file_only(path, "info");
    d.color = true;
    // nullopt means no size limit, unlike 0, which rotates for each further line.
    d.max_size = std::nullopt;
    init(d);
    EXPECT_TRUE(guard_->has_file());
    EXPECT_FALSE(guard_->has_console());
    KLOG_INFO(kTarget, "into the file");
    // The line may still be waiting in the pipeline; reading before the flush could find an empty
    // file.
    log::flush();
    std::string text = read_file(path);
    // The level is padded to five characters inside the colour codes, hence the blank before INFO.
    EXPECT_NE(text.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\x1b[0m into the file\n")) << text;
}

// The trailing slash leaves the path without a file name, so logs is taken as the directory and
// korvane.log is created in it.
TEST_F(InitLoggingTest, PathWithoutFileNameFallsBackToKorvaneLog) {
    TempDir dir;
    config::LogDetailed d = file_only(dir.path().string() + "/logs/");
    d.max_size = std::nullopt;
    init(d);
    KLOG_WARN(kTarget, "fallback");
    log::flush();
    EXPECT_NE(read_file(dir.path() / "logs" / "korvane.log").find(": fallback\n"), std::string::npos);
}

// An unlimited file is opened during set-up, so the error reaches the caller at once. A
// size-limited writer, by contrast, reports a failed open at the write.
TEST_F(InitLoggingTest, UnopenableUnlimitedFileFailsTheSetUp) {
    TempDir dir;
    // Below a plain file no file can be opened.
    std::ofstream(dir.path() / "plain") << "x";
    config::LogDetailed d = file_only(dir.path() / "plain" / "korvane.log");
    d.max_size = std::nullopt;
    auto guard = init_logging(d);
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error().one_line(), "initializing rolling file appender failed: Not a directory (os error 20)");
}

// A directory is never the log file: with or without a size limit (which would lose every line
// without a word) the set-up stops and says what to write.
TEST_F(InitLoggingTest, APathThatIsADirectoryFailsTheSetUpWithOrWithoutALimit) {
    TempDir dir;
    fs::create_directory(dir.path() / "taken");
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>{}, std::optional<uint64_t>{1024}}) {
        config::LogDetailed d = file_only(dir.path() / "taken");
        d.max_size = limit;
        auto guard = init_logging(d);
        ASSERT_FALSE(guard.ok());
        const std::string taken = (dir.path() / "taken").string();
        EXPECT_EQ(guard.error().one_line(), "log.path \"" + taken + "\" is a directory: the path names the log file "
                                            "itself, for example \"" + taken + "/korvane.log\"");
    }
}

// A log directory another account may write: a link planted at the log's name before the start
// stops it with the name; one planted later is replaced at the next rotation, never written to.
TEST_F(InitLoggingTest, ALinkAtTheLogPathStopsTheStartAndIsNeverFollowed) {
    TempDir dir;
    fs::path path = dir.path() / "korvane.log";
    write_file(dir.path() / "victim", "keep");
    fs::create_symlink(dir.path() / "victim", path);
    // Both kinds of file must refuse the link, with the same message, so the check does not depend
    // on the size limit.
    for (std::optional<uint64_t> max_size : {std::optional<uint64_t>(), std::optional<uint64_t>(1000)}) {
        config::LogDetailed d = file_only(path);
        d.max_size = max_size;
        auto guard = init_logging(d);
        ASSERT_FALSE(guard.ok()) << "max_size " << max_size.value_or(0);
        EXPECT_EQ(guard.error().one_line(),
                  fmt::format("initializing rolling file appender failed: {} is a symbolic link; korvane writes no "
                              "file of its own there",
                              path.string()));
    }
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep");

    fs::remove(path);
    config::LogDetailed d = file_only(path);
    d.max_size = 200;
    init(d);
    KLOG_INFO(kTarget, "first");
    log::flush();
    struct stat st {};
    // lstat describes the path itself. stat would follow a link and report on its target instead.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The log file is readable and writable for its owner and closed to everybody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Planted during the run, after the file was moved aside: lines are lost, not written there.
    fs::rename(path, dir.path() / "moved.log");
    fs::create_symlink(dir.path() / "victim", path);
    // A second writer meets the link directly: its open is refused and the write reports failure,
    // so nothing reaches the target.
    SizeRotatingLogWriter w(path, 200);
    EXPECT_FALSE(w.write("through the link\n").ok());
    // These lines go through the pipeline set up before the link was planted. Each is over 70
    // bytes, so three exceed the limit of 200 and the ten force rotations. After them the log path
    // is a regular file again, with the same narrow mode.
    for (int i = 0; i < 10; ++i) KLOG_INFO(kTarget, "line {:03} of a rotation or two", i);
    log::flush();
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Reads the rotated file and then the current one as a single text and expects the numbers without
// a gap.
TEST_F(InitLoggingTest, ManyLinesAcrossARotationAreNeitherLostNorSplit) {
    TempDir dir;
    fs::path path = dir.path() / "proxy.log";
    config::LogDetailed d = file_only(path);
    d.max_size = 64 * 1024;
    init(d);
    // The count must stay within one rotation. At about 55 bytes a line this is some 110,000
    // bytes: more than one file of 65,536 and less than two. Were the lines longer than about 65
    // bytes, a second rotation could replace the rotated file and lose the first lines.
    constexpr int kLines = 2000;  // about 100 KiB: one rotation
    for (int i = 0; i < kLines; ++i) KLOG_INFO(kTarget, "line {:05}", i);
    log::flush();

    std::string old_text = read_file(dir.path() / "proxy.log.old");
    std::string new_text = read_file(path);
    EXPECT_LE(old_text.size(), *d.max_size);
    EXPECT_LE(new_text.size(), *d.max_size);
    // Rotation falls between lines, so the older file ends with a complete one. Otherwise joining
    // the two texts would hide a split line.
    ASSERT_TRUE(old_text.ends_with('\n'));
    std::istringstream in(old_text + new_text);
    int next = 0;
    for (std::string line; std::getline(in, line); ++next) {
        ASSERT_TRUE(line.starts_with(" INFO tests/bootstrap/logging_test.cpp:")) << line;
        ASSERT_TRUE(line.ends_with(fmt::format(": line {:05}", next))) << line;
    }
    // Catches lines missing at the end, which the loop alone would not notice.
    EXPECT_EQ(next, kLines);
}

// Whole lines are required, but no order between threads: the test checks the start and end of
// each line and then the total.
TEST_F(InitLoggingTest, ConsoleLinesFromManyThreadsReachStandardOutputWhole) {
    config::LogDetailed d;
    d.level = "info";
    d.color = false;
    ::testing::internal::CaptureStdout();
    init(d);
    std::vector<std::thread> threads;
    // A long body makes it likely that interleaved writes would show up as a broken line.
    const std::string body(300, 'x');
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop changes it while the threads run. The body
        // is shared by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) KLOG_INFO(kTarget, "{}:{}", t, body);
        });
    }
    // All threads must be done before the flush, or lines logged after it could miss the capture.
    for (auto& th : threads) th.join();
    log::flush();
    std::istringstream in(::testing::internal::GetCapturedStdout());
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_TRUE(line.starts_with(" INFO tests/bootstrap/logging_test.cpp:")) << line;
        ASSERT_TRUE(line.ends_with(body)) << line;
    }
    // Four threads with 200 lines each.
    EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace korvane::bootstrap
