#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "utils/log_pipeline.hpp"

namespace korvane::log {
namespace {

constexpr std::string_view kTarget = "korvane::utils::log_test";

TEST(LogDirective, ParsesLevelNamesAndTargets) {
    struct Case {
        std::string_view text;
        std::string target;
        LevelFilter level;
    };
    const Case cases[] = {
        {"trace", "", LevelFilter::Trace},
        {"off", "", LevelFilter::Off},
        {"korvane=info", "korvane", LevelFilter::Info},
        {"korvane::proxy::router=error", "korvane::proxy::router", LevelFilter::Error},
    };
    for (const auto& c : cases) {
        auto d = parse_directive(c.text);
        ASSERT_TRUE(d.ok()) << c.text;
        EXPECT_EQ(d.value(), (Directive{c.target, c.level})) << c.text;
    }
}

TEST(LogFilter, ParseAcceptsOnlyWhollyValidText) {
    for (std::string_view good : {"info", "korvane=info", " korvane=debug , warn ", "info,,debug"}) {
        EXPECT_TRUE(Filter::parse(good).ok()) << good;
    }
    for (std::string_view bad : {"loud", "korvane=loud", "=info", "info,loud", "", " , "}) {
        EXPECT_FALSE(Filter::parse(bad).ok()) << bad;
    }
}

TEST(LogFilter, LongestMatchingTargetDecides) {
    struct Case {
        std::string_view filter;
        Level level;
        std::string_view target;
        bool passes;
    };
    const Case cases[] = {
        {"info", Level::Info, "korvane::dns", true},
        {"info", Level::Debug, "korvane::dns", false},
        {"info", Level::Error, "ngtcp2", true},
        {"korvane=info", Level::Info, "korvane::proxy::router", true},
        {"korvane=info", Level::Error, "boost::asio", false},  // no directive matches
        {"warn,korvane::proxy=trace", Level::Trace, "korvane::proxy::router", true},
        {"warn,korvane::proxy=trace", Level::Info, "korvane::dns", false},
        {"warn,korvane::proxy=trace", Level::Warn, "korvane::dns", true},
        {"korvane::proxy=trace,warn", Level::Trace, "korvane::proxy", true},  // order does not matter
        {"debug,korvane::cache=off", Level::Error, "korvane::cache::db", false},
        {"debug,korvane::cache=off", Level::Debug, "korvane::dns", true},
        {"korvane=debug,korvane::dns=error", Level::Warn, "korvane::dns::fakeip", false},
        {"korvane=debug,korvane::dns=error", Level::Debug, "korvane::cache", true},
        {"off", Level::Error, "korvane", false},
        {"error,info", Level::Info, "korvane", true},  // a later directive for the same target wins
        {"trace", Level::Trace, "", true},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f.ok()) << c.filter;
        EXPECT_EQ(f.value().passes(c.level, c.target), c.passes)
            << c.filter << " level " << static_cast<int>(c.level) << " target " << c.target;
    }
    EXPECT_FALSE(Filter().passes(Level::Error, "korvane"));
}

TEST(LogFilter, LenientParseSkipsBadDirectivesWithANotice) {
    std::FILE* notices = std::tmpfile();
    ASSERT_NE(notices, nullptr);
    Filter f = Filter::parse_lenient("loud,korvane=info,=warn", notices);
    std::rewind(notices);
    std::string text;
    for (int ch; (ch = std::fgetc(notices)) != EOF;) text += static_cast<char>(ch);
    std::fclose(notices);

    EXPECT_EQ(text,
              "ignoring `loud`: `loud` is not a level name (trace, debug, info, warn, error, off)\n"
              "ignoring `=warn`: the target before `=` is empty\n");
    EXPECT_EQ(f.directives(), (std::vector<Directive>{{"korvane", LevelFilter::Info}}));
}

std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(LogFormat, PlainLineHasLevelFileLineMessage) {
    const std::pair<Level, std::string_view> levels[] = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    for (auto [level, text] : levels) {
        EXPECT_EQ(format_line(level, "src/a.cpp", 12, "hello", {}, {}, false),
                  fmt::format("{} src/a.cpp:12: hello\n", text));
    }
}

TEST(LogFormat, SpansOutermostFirstThenMessageAndFields) {
    const Span spans[] = {{"conn", {{"id", "3"}, {"peer", "127.0.0.1:5"}}}, {"relay", {}}};
    const Field fields[] = {{"bytes", "10"}, {"cost", "5ms"}};
    EXPECT_EQ(format_line(Level::Warn, "src/p.cpp", 7, "done", spans, fields, false),
              " WARN conn{id=3 peer=127.0.0.1:5}:relay: src/p.cpp:7: done bytes=10 cost=5ms\n");
    EXPECT_EQ(format_line(Level::Info, "src/p.cpp", 7, "", {}, fields, false), " INFO src/p.cpp:7: bytes=10 cost=5ms\n");
}

TEST(LogFormat, ColourWrapsTheSameText) {
    const Span spans[] = {{"conn", {{"id", "3"}}}};
    const Field fields[] = {{"k", "v"}};
    const std::pair<Level, std::string_view> colours[] = {
        {Level::Trace, "\x1b[35mTRACE\x1b[0m "}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m "},
        {Level::Info, "\x1b[32m INFO\x1b[0m "},  {Level::Warn, "\x1b[33m WARN\x1b[0m "},
        {Level::Error, "\x1b[31mERROR\x1b[0m "},
    };
    for (auto [level, prefix] : colours) {
        std::string coloured = format_line(level, "src/p.cpp", 9, "boom", spans, fields, true);
        EXPECT_TRUE(coloured.starts_with(prefix)) << coloured;
        EXPECT_NE(coloured.find("\x1b[1mconn\x1b[0m"), std::string::npos);  // span name in bold
        EXPECT_NE(coloured.find("\x1b[3mk\x1b[0m"), std::string::npos);     // field name in italic
        EXPECT_EQ(strip_ansi(coloured), format_line(level, "src/p.cpp", 9, "boom", spans, fields, false));
    }
}

// A file writer that records what it gets and can be held shut to wedge the writer thread.
struct RecordingWriter final : LogFileWriter {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::string data;
        bool gate_closed = false;
        bool blocked = false;
        int flushes = 0;
    };
    explicit RecordingWriter(std::shared_ptr<State> s) : state(std::move(s)) {}

    Result<std::size_t> write(std::string_view bytes) override {
        std::unique_lock lock(state->mutex);
        state->blocked = state->gate_closed;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return !state->gate_closed; });
        state->blocked = false;
        state->data.append(bytes);
        return bytes.size();
    }
    void flush() override {
        std::lock_guard lock(state->mutex);
        ++state->flushes;
    }
    std::shared_ptr<State> state;
};

class LogPipelineTest : public ::testing::Test {
protected:
    void TearDown() override {
        open_gate();
        handle_ = WriterHandle();
        reset_pipeline();
    }

    // Installs a pipeline that passes everything to a recorded console and a recorded file.
    void install_recorded(std::size_t capacity = kFileQueueCapacity, bool color = false) {
        PipelineConfig config;
        config.filter = Filter::parse("trace").value();
        config.color = color;
        config.console = [this](std::string_view line) {
            std::lock_guard lock(console_mutex_);
            console_ += line;
        };
        config.file = std::make_unique<RecordingWriter>(file_);
        config.queue_capacity = capacity;
        config.flush_timeout = std::chrono::milliseconds(100);
        handle_ = install(std::move(config));
    }

    void close_gate() {
        std::lock_guard lock(file_->mutex);
        file_->gate_closed = true;
    }
    void open_gate() {
        std::lock_guard lock(file_->mutex);
        file_->gate_closed = false;
        file_->cv.notify_all();
    }
    void wait_until_blocked() {
        std::unique_lock lock(file_->mutex);
        file_->cv.wait(lock, [&] { return file_->blocked; });
    }
    std::string file_data() {
        std::lock_guard lock(file_->mutex);
        return file_->data;
    }

    std::shared_ptr<RecordingWriter::State> file_ = std::make_shared<RecordingWriter::State>();
    std::mutex console_mutex_;
    std::string console_;
    WriterHandle handle_;
};

TEST_F(LogPipelineTest, NothingIsEnabledBeforeSetUp) {
    EXPECT_FALSE(enabled(Level::Error, kTarget));
    flush();  // harmless without a pipeline
}

TEST_F(LogPipelineTest, ConsoleAndFileGetTheSameBytes) {
    install_recorded(kFileQueueCapacity, true);
    KLOG_INFO(kTarget, "hello {}", 42);
    flush();
    EXPECT_EQ(console_, file_data());
    EXPECT_TRUE(strip_ansi(console_).starts_with(" INFO tests/utils/log_test.cpp:")) << console_;
    EXPECT_TRUE(strip_ansi(console_).ends_with(": hello 42\n")) << console_;
}

TEST_F(LogPipelineTest, FilteredEventIsNotFormatted) {
    PipelineConfig config;
    config.filter = Filter::parse("korvane=info").value();
    config.console = [this](std::string_view line) { console_ += line; };
    handle_ = install(std::move(config));

    int formatted = 0;
    auto count = [&] { return ++formatted; };
    KLOG_DEBUG(kTarget, "{}", count());
    KLOG_ERROR("other", "{}", count());
    KLOG_INFO(kTarget, "{}", count());
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(std::count(console_.begin(), console_.end(), '\n'), 1);
}

TEST_F(LogPipelineTest, FullQueueDropsNewLinesAndFlushGivesUpOnAWedgedWriter) {
    install_recorded(4);
    close_gate();
    KLOG_INFO(kTarget, "line 0");
    wait_until_blocked();  // the writer holds line 0; the queue is empty
    for (int i = 1; i <= 10; ++i) KLOG_INFO(kTarget, "line {}", i);
    flush();  // returns although the writer is stuck
    EXPECT_EQ(file_data(), "");

    open_gate();
    flush();
    std::string data = file_data();
    for (int i = 0; i <= 4; ++i) EXPECT_NE(data.find(fmt::format(": line {}\n", i)), std::string::npos) << i;
    for (int i = 5; i <= 10; ++i) EXPECT_EQ(data.find(fmt::format(": line {}\n", i)), std::string::npos) << i;
    EXPECT_EQ(std::count(console_.begin(), console_.end(), '\n'), 11);  // the console copy loses nothing
}

TEST_F(LogPipelineTest, FlushFromAnotherThreadWritesOutEveryQueuedLine) {
    install_recorded();
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) KLOG_DEBUG(kTarget, "t{} n{}", t, i);
        });
    }
    for (auto& th : threads) th.join();
    std::thread([] { flush(); }).join();

    std::istringstream in(file_data());
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        ASSERT_TRUE(line.starts_with("DEBUG tests/utils/log_test.cpp:")) << line;
        seen.insert(line.substr(line.rfind(": ") + 2));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    std::lock_guard lock(file_->mutex);
    EXPECT_GE(file_->flushes, 1);
}

TEST_F(LogPipelineTest, DroppedHandleWritesOutQueueAndStopsTheWriter) {
    install_recorded();
    KLOG_WARN(kTarget, "before");
    handle_ = WriterHandle();
    KLOG_WARN(kTarget, "after");
    flush();
    std::string data = file_data();
    EXPECT_NE(data.find(": before\n"), std::string::npos);
    EXPECT_EQ(data.find(": after\n"), std::string::npos);
}

TEST(LogConsole, ConcurrentLinesStayWhole) {
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    const std::string body(300, 'x');
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) write_stdout(fmt::format("{}:{}\n", t, body));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(::testing::internal::GetCapturedStdout());
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_EQ(line.size(), body.size() + 2) << line;
    }
    EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace korvane::log
