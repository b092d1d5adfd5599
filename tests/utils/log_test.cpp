/*
 * Tests the logger in two layers. The first calls plain functions with fixed input and compares
 * filter decisions, line layout and escaping with exact results, with no pipeline needed. The
 * second installs a pipeline through a fixture, logs through the KLOG macros and reads back what
 * reached a tap and two recording sinks that act as console and file. Test and sinks share state
 * under a mutex, so a test can shut a gate, wait until the writer is stuck, log more, then open
 * the gate and count. Sinks are written by other threads, so tests flush, drop the handle or wait
 * before counting lines.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "utils/log_pipeline.hpp"

namespace korvane::log::log_tests {
// A type with a formatter of its own, whose text holds what its owner was given.
struct LogTestName {
    std::string text;
};
}  // namespace korvane::log::log_tests

// Inherits parse() and the handling of format specs from the string_view formatter and only puts a
// prefix before the raw text. Nothing is escaped here: for "x\ny" it emits a real line break, so
// the escape that the test of message arguments expects has to come from format_message.
template <>
struct fmt::formatter<korvane::log::log_tests::LogTestName> : fmt::formatter<std::string_view> {
    auto format(const korvane::log::log_tests::LogTestName& n, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format("name " + n.text, ctx);
    }
};

namespace korvane::log {
namespace {

// The pipeline tests log under this target. Its `::` parts matter where a filter such as
// korvane::utils=warn has to match it by prefix.
constexpr std::string_view kTarget = "korvane::utils::log_test";

TEST(LogDirective, ParsesLevelNamesAndTargets) {
    struct Case {
        std::string_view text;
        std::string target;
        LevelFilter level;
    };
    // A bare level gives a directive with an empty target, the default for targets that nothing
    // longer matches. With `=`, the whole path before it becomes the target.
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
    // Blanks around an item are trimmed and an empty item between two commas is skipped, so
    // neither spoils the text.
    for (std::string_view good : {"info", "korvane=info", " korvane=debug , warn ", "info,,debug"}) {
        EXPECT_TRUE(Filter::parse(good).ok()) << good;
    }
    // One bad item fails the whole text even when a good one precedes it, as in `info,loud`. Text
    // that yields no directive at all, empty or just a comma, fails too.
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
    // With `warn,korvane::proxy=trace`, the target korvane::proxy::router matches both directives
    // and the longer one lets Trace through. The target korvane::dns matches only the bare `warn`,
    // so Info is refused and Warn passes. A longer match can also be the stricter one:
    // `korvane::cache=off` silences even errors under a default of debug.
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
    // A filter without directives passes nothing, not even errors, because no directive matches.
    EXPECT_FALSE(Filter().passes(Level::Error, "korvane"));
}

TEST(LogFilter, LenientParseSkipsBadDirectivesWithANotice) {
    std::FILE* notices = std::tmpfile();
    ASSERT_NE(notices, nullptr);
    // Unlike parse(), which refuses the whole text, this keeps the good middle item and reports
    // the other two in the order they stand.
    Filter f = Filter::parse_lenient("loud,korvane=info,=warn", notices);
    // The same stream was just written, and C requires a repositioning call before it may be read.
    // It also moves back to the first notice.
    std::rewind(notices);
    std::string text;
    // The character is kept in an int until the EOF test, so that no byte value can be mistaken
    // for the end of the stream.
    for (int ch; (ch = std::fgetc(notices)) != EOF;) text += static_cast<char>(ch);
    std::fclose(notices);

    EXPECT_EQ(text,
              "ignoring `loud`: `loud` is not a level name (trace, debug, info, warn, error, off)\n"
              "ignoring `=warn`: the target before `=` is empty\n");
    EXPECT_EQ(f.directives(), (std::vector<Directive>{{"korvane", LevelFilter::Info}}));
}

// Removes the colour sequences, an escape byte followed by `[`, digits or semicolons and `m`, so
// that coloured output can be compared with plain text.
std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(LogFormat, PlainLineHasLevelFileLineMessage) {
    // Level names are right-aligned to five characters, hence the leading space in " INFO" and "
    // WARN"; the file names then start in the same column.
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
    // The first span in the array is the outermost. Spans are joined by `:`, and braces appear
    // only for a span that has fields, so `relay` stands bare.
    const Span spans[] = {{"conn", {{"id", "3"}, {"peer", "127.0.0.1:5"}}}, {"relay", {}}};
    const Field fields[] = {{"bytes", "10"}, {"cost", "5ms"}};
    EXPECT_EQ(format_line(Level::Warn, "src/p.cpp", 7, "done", spans, fields, false),
              " WARN conn{id=3 peer=127.0.0.1:5}:relay: src/p.cpp:7: done bytes=10 cost=5ms\n");
    // With an empty message the fields follow the location directly, with no second space where
    // the message would have been.
    EXPECT_EQ(format_line(Level::Info, "src/p.cpp", 7, "", {}, fields, false), " INFO src/p.cpp:7: bytes=10 cost=5ms\n");
}

TEST(LogEscape, ControlCharactersAndBytesThatAreNotUtf8AreWrittenAsEscapes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"example.com", "example.com"},
        {"a\nERROR src/x.cpp:1: forged", "a\\nERROR src/x.cpp:1: forged"},
        {"cr\rlf\n tab\t", "cr\\rlf\\n tab\\t"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string_view("nul\0bell\a\x1f del\x7f", 15), "nul\\x00bell\\x07\\x1f del\\x7f"},
        {"c1 \xc2\x85 next line \xc2\x9b csi", "c1 \\u{85} next line \\u{9b} csi"},
        {"raw \x9b[2J \xff", "raw \\x9b[2J \\xff"},
        {"kept: \xc2\xa0 \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 back\\slash", "kept: \xc2\xa0 \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 back\\slash"},
        {"cut \xe4\xb8", "cut \\xe4\\xb8"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(escape_control(in), out) << in;
}

TEST(LogEscape, EveryArgumentOfAMessageIsEscapedAndTheFormatItselfIsNot) {
    std::string domain = "evil\n.example";
    EXPECT_EQ(format_message("target {}:{}", domain, 443), "target evil\\n.example:443");
    EXPECT_EQ(format_message("{} | {} | {}", "a\rb", std::string_view("\x1b]0;t\a"), domain.c_str()),
              "a\\rb | \\x1b]0;t\\x07 | evil\\n.example");
    // Escaping comes before padding: the line break becomes the two characters `\n`, and a width
    // of 8 then adds six spaces. Padding first would give seven spaces and a field one character
    // too wide.
    EXPECT_EQ(format_message("[{:>8}] {:.3}", "\n", "abcdef"), "[      \\n] abc");
    // A width taken from an argument still works: 7 is padded to the width 3, and the next plain
    // `{}` takes 2.5.
    EXPECT_EQ(format_message("{:>{}}|{}", 7, 3, 2.5), "  7|2.5");
    EXPECT_EQ(format_message("{}", log_tests::LogTestName{"x\ny"}), "name x\\ny");
    // The first line break belongs to the format string and stays; the second comes from an
    // argument and is escaped.
    EXPECT_EQ(format_message("line one\nline two {}", "\n"), "line one\nline two \\n");
}

TEST(LogEscape, AReportKeepsItsFormAndEscapesItsMessageAndCauses) {
    // The line breaks that lay out a report are kept, while those inside its message or causes are
    // escaped. Treating the whole report as one plain argument would flatten it to a single line.
    EXPECT_EQ(format_message("Mix handler error: {}", report(Error("Mix (HTTP) error", {"Invalid\nhost"}))),
              "Mix handler error: Mix (HTTP) error\n\nCaused by:\n    Invalid\\nhost");
    // A single cause is listed without a number, two are numbered from 0, and an error with no
    // causes has no "Caused by" part at all.
    EXPECT_EQ(format_message("{}", report(Error("top\x1b", {"a", "b\r"}))),
              "top\\x1b\n\nCaused by:\n    0: a\n    1: b\\r");
    EXPECT_EQ(format_message("{}", report(Error("alone\n"))), "alone\\n");
}

TEST(LogFormat, FieldValuesAreEscaped) {
    // Values are escaped both in a span's braces and after the message, so a line break in either
    // cannot start what looks like a new log line.
    const Span spans[] = {{"tcp", {{"d", "a\nERROR b:1: c"}}}};
    const Field fields[] = {{"k", "\x1b[2J"}};
    EXPECT_EQ(format_line(Level::Info, "src/p.cpp", 7, "m", spans, fields, false),
              " INFO tcp{d=a\\nERROR b:1: c}: src/p.cpp:7: m k=\\x1b[2J\n");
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
        // Stripping the colour must give exactly the plain line, so colouring may add escape
        // sequences but never change text or spacing.
        EXPECT_EQ(strip_ansi(coloured), format_line(level, "src/p.cpp", 9, "boom", spans, fields, false));
    }
}

// A sink that records what it gets and can be held shut to wedge its writer thread.
struct RecordingSink final : LogSink {
    // Held by shared_ptr because the sink itself is moved into the pipeline: the test keeps its
    // own reference and can still read the data after the sink is gone. The mutex guards all the
    // other fields.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::string data;
        bool gate_closed = false;
        bool blocked = false;
        int flushes = 0;
        int writes = 0;
    };
    explicit RecordingSink(std::shared_ptr<State> s) : state(std::move(s)) {}

    Result<std::size_t> write(std::string_view bytes) override {
        std::unique_lock lock(state->mutex);
        // Set and announced before the wait, so that wait_until_sink_blocked() can tell that the
        // writer has really arrived here. The bytes are appended only after the gate opens, which
        // is why a wedged sink still reads as empty.
        state->blocked = state->gate_closed;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return !state->gate_closed; });
        state->blocked = false;
        state->data.append(bytes);
        ++state->writes;
        // Wakes wait_for_sink_lines(), whose condition depends on the data just appended.
        state->cv.notify_all();
        return bytes.size();
    }
    void flush() override {
        std::lock_guard lock(state->mutex);
        ++state->flushes;
    }
    std::shared_ptr<State> state;
};

using SinkState = std::shared_ptr<RecordingSink::State>;

// Needs no notify, since nobody waits for the gate to close. It holds up the next write() to reach
// the gate, not one that has already passed it.
void close_sink_gate(const SinkState& s) {
    std::lock_guard lock(s->mutex);
    s->gate_closed = true;
}
void open_sink_gate(const SinkState& s) {
    std::lock_guard lock(s->mutex);
    s->gate_closed = false;
    s->cv.notify_all();
}
// Has no time limit, so a line that reaches this sink must be logged after closing the gate, or
// the test hangs here.
void wait_until_sink_blocked(const SinkState& s) {
    std::unique_lock lock(s->mutex);
    s->cv.wait(lock, [&] { return s->blocked; });
}
// Returns a copy made under the lock. The mutex is not recursive, so a caller must not hold it
// already.
std::string sink_data(const SinkState& s) {
    std::lock_guard lock(s->mutex);
    return s->data;
}
long count_lines(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }
// Waits (at most five seconds) until the sink holds `n` lines.
bool wait_for_sink_lines(const SinkState& s, long n) {
    std::unique_lock lock(s->mutex);
    return s->cv.wait_for(lock, std::chrono::seconds(5), [&] { return count_lines(s->data) >= n; });
}

class LogPipelineTest : public ::testing::Test {
protected:
    // The gates open first because a writer still waiting in write() could not finish its queue
    // when the handle is dropped. This must happen before the fixture's fields go away, since an
    // installed tap holds a pointer to the fixture.
    void TearDown() override {
        open_sink_gate(file_);
        open_sink_gate(console_);
        handle_ = WriterHandle();
        reset_pipeline();
    }

    // Installs a pipeline that passes everything to a recorded console, file and tap.
    void install_recorded(std::size_t capacity = kQueueCapacity, bool color = false,
                          std::chrono::milliseconds gather = std::chrono::milliseconds(10)) {
        PipelineConfig config;
        config.filter = Filter::parse("trace").value();
        config.color = color;
        // Locked because the tap runs on whichever thread logs, and several tests log from many
        // threads at once.
        config.tap = [this](std::string_view line) {
            std::lock_guard lock(tap_mutex_);
            tapped_ += line;
        };
        config.console = std::make_unique<RecordingSink>(console_);
        config.file = std::make_unique<RecordingSink>(file_);
        config.queue_capacity = capacity;
        config.gather = gather;
        // Short, so that the test which flushes against a wedged writer waits a tenth of a second
        // and not much longer.
        config.flush_timeout = std::chrono::milliseconds(100);
        handle_ = install(std::move(config));
    }

    std::string tapped() {
        std::lock_guard lock(tap_mutex_);
        return tapped_;
    }

    SinkState file_ = std::make_shared<RecordingSink::State>();
    SinkState console_ = std::make_shared<RecordingSink::State>();
    std::mutex tap_mutex_;
    std::string tapped_;
    WriterHandle handle_;
};

TEST_F(LogPipelineTest, NothingIsEnabledBeforeSetUp) {
    EXPECT_FALSE(enabled(Level::Error, kTarget));
    EXPECT_FALSE(shown_on_console(Level::Error, kTarget));
    flush();  // harmless without a pipeline
}

TEST_F(LogPipelineTest, ConsoleFileAndTapGetTheSameBytes) {
    install_recorded(kQueueCapacity, true);
    KLOG_INFO(kTarget, "hello {}", 42);
    // The tap has its line already when the macro returns, but the two sinks are written elsewhere
    // and must be waited for.
    flush();
    std::string console = sink_data(console_);
    EXPECT_EQ(console, sink_data(file_));
    EXPECT_EQ(console, tapped());
    EXPECT_TRUE(strip_ansi(console).starts_with(" INFO tests/utils/log_test.cpp:")) << console;
    EXPECT_TRUE(strip_ansi(console).ends_with(": hello 42\n")) << console;
}

TEST_F(LogPipelineTest, FilteredEventIsNotFormatted) {
    PipelineConfig config;
    config.filter = Filter::parse("korvane=info").value();
    // No lock here: this test logs from one thread, and the tap is called on that same thread.
    config.tap = [this](std::string_view line) { tapped_ += line; };
    handle_ = install(std::move(config));

    int formatted = 0;
    // Counts how often a macro evaluates its argument. The debug event is below the level and
    // "other" matches no directive, so only the last call may raise the count, to 1.
    auto count = [&] { return ++formatted; };
    KLOG_DEBUG(kTarget, "{}", count());
    KLOG_ERROR("other", "{}", count());
    KLOG_INFO(kTarget, "{}", count());
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(count_lines(tapped_), 1);
}

TEST_F(LogPipelineTest, FullQueueDropsNewLinesAndFlushGivesUpOnAWedgedWriter) {
    install_recorded(4);
    close_sink_gate(file_);
    KLOG_INFO(kTarget, "line 0");
    wait_until_sink_blocked(file_);  // the writer holds line 0; the queue is empty
    for (int i = 1; i <= 10; ++i) KLOG_INFO(kTarget, "line {}", i);
    flush();  // returns although the writer is stuck
    EXPECT_EQ(sink_data(file_), "");

    open_sink_gate(file_);
    flush();
    std::string data = sink_data(file_);
    for (int i = 0; i <= 4; ++i) EXPECT_NE(data.find(fmt::format(": line {}\n", i)), std::string::npos) << i;
    for (int i = 5; i <= 10; ++i) EXPECT_EQ(data.find(fmt::format(": line {}\n", i)), std::string::npos) << i;
    EXPECT_EQ(count_lines(tapped()), 11);  // the tap is called before any queue
}

// A console that takes nothing more (a pipe nobody reads) must cost only its own lines: the
// thread that logs goes on at once and the file still gets every line.
TEST_F(LogPipelineTest, WedgedConsoleDropsItsLinesAndStopsNeitherTheLoggerNorTheFile) {
    install_recorded(4);
    close_sink_gate(console_);
    KLOG_INFO(kTarget, "line 0");
    wait_until_sink_blocked(console_);
    bool file_kept_up = true;
    std::thread logger([&] {
        for (int i = 1; i <= 100; ++i) {
            KLOG_INFO(kTarget, "line {}", i);
            // The file's queue is as short as the console's: it is let through line by line.
            file_kept_up = file_kept_up && wait_for_sink_lines(file_, i + 1);
        }
    });
    logger.join();  // would hang here if a console line were written by the thread that logs
    EXPECT_TRUE(file_kept_up);
    EXPECT_EQ(count_lines(sink_data(file_)), 101);
    EXPECT_EQ(sink_data(console_), "");

    open_sink_gate(console_);
    flush();
    std::string console = sink_data(console_);
    EXPECT_EQ(count_lines(console), 5);  // the line it held and the four queued; the rest dropped
    EXPECT_NE(console.find(": line 4\n"), std::string::npos) << console;
    EXPECT_EQ(console.find(": line 5\n"), std::string::npos) << console;
}

TEST_F(LogPipelineTest, ShownOnConsoleFollowsTheConsoleSinkAndTheFilter) {
    struct Case {
        const char* filter;
        bool console;
        Level level;
        bool shown;
    };
    // In the last case both directives match the target, and the longer one, `off`, beats the bare
    // `error`.
    const Case cases[] = {
        {"trace", true, Level::Error, true},
        {"trace", false, Level::Error, false},  // a file or a tap alone is no console
        {"off", true, Level::Error, false},
        {"korvane::utils=warn", true, Level::Error, true},
        {"korvane::utils=warn", true, Level::Info, false},
        {"korvane::utils::log_test=off,error", true, Level::Error, false},
    };
    for (const auto& c : cases) {
        PipelineConfig config;
        config.filter = Filter::parse(c.filter).value();
        if (c.console) config.console = std::make_unique<RecordingSink>(console_);
        config.file = std::make_unique<RecordingSink>(file_);
        config.tap = [](std::string_view) {};
        // The new pipeline is installed before the assignment releases the previous handle, so
        // each check sees the configuration of its own case.
        handle_ = install(std::move(config));
        EXPECT_EQ(shown_on_console(c.level, kTarget), c.shown) << c.filter << " console=" << c.console;
    }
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
    // The loggers are joined first, so all 2000 lines have been logged before a thread that logged
    // nothing asks for the flush.
    std::thread([] { flush(); }).join();

    for (const auto& sink : {file_, console_}) {
        std::istringstream in(sink_data(sink));
        std::set<std::string> seen;
        for (std::string line; std::getline(in, line);) {
            ASSERT_TRUE(line.starts_with("DEBUG tests/utils/log_test.cpp:")) << line;
            // Keeps what follows the last ": ", which is the message, as the messages here contain
            // no colon. Each is distinct, so a set of 4 * 500 = 2000 entries proves that none was
            // lost.
            seen.insert(line.substr(line.rfind(": ") + 2));
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
        // Taken only now because sink_data() above locks the same mutex for itself.
        std::lock_guard lock(sink->mutex);
        EXPECT_GE(sink->flushes, 1);
    }
}

TEST_F(LogPipelineTest, ManyThreadsLoseNoLineAndKeepEachThreadsOrder) {
    constexpr int kThreads = 64;
    constexpr int kLines = 200;
    // Without a gather, with the default one, and with one so long that only a full batch (1024
    // lines) or the flush wakes the writer: then every write but the last carries a full batch.
    const std::chrono::milliseconds gathers[] = {std::chrono::milliseconds(0), PipelineConfig{}.gather,
                                                 std::chrono::minutes(1)};
    for (auto gather : gathers) {
        SCOPED_TRACE(::testing::Message() << "gather " << gather.count() << " ms");
        // Fresh state for each gather, so that lines and write counts from the previous round do
        // not add up. The sinks of the earlier pipeline had their own references.
        file_ = std::make_shared<RecordingSink::State>();
        console_ = std::make_shared<RecordingSink::State>();
        install_recorded(kQueueCapacity, false, gather);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) KLOG_INFO(kTarget, "t{} n{}", t, i);
            });
        }
        for (auto& th : threads) th.join();
        flush();

        for (const auto& sink : {file_, console_}) {
            std::istringstream in(sink_data(sink));
            // Holds the number expected next from each thread. Lines of different threads may
            // interleave freely, but within one thread they must count 0, 1, 2 and so on, which
            // shows loss, repetition and reordering alike.
            std::vector<int> next(kThreads, 0);
            int lines = 0;
            for (std::string line; std::getline(in, line); ++lines) {
                int t = -1;
                int n = -1;
                ASSERT_EQ(std::sscanf(line.c_str() + line.rfind(": ") + 2, "t%d n%d", &t, &n), 2) << line;
                ASSERT_TRUE(t >= 0 && t < kThreads) << line;
                EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
                next[t] = n + 1;
            }
            EXPECT_EQ(lines, kThreads * kLines);
            if (gather == std::chrono::minutes(1)) {
                std::lock_guard lock(sink->mutex);
                // 64 * 200 = 12800 lines make 12 full batches of 1024 and a rest of 512, so at
                // most 13 writes are allowed.
                EXPECT_LE(sink->writes, kThreads * kLines / 1024 + 1);
            }
        }
        // Ends this round's writers before the next round replaces the recorded states and
        // installs another pipeline.
        handle_ = WriterHandle();
    }
}

TEST_F(LogPipelineTest, LinesQueuedWhileTheWriterWritesGoOutInOneWrite) {
    install_recorded();
    close_sink_gate(file_);
    KLOG_INFO(kTarget, "line 0");
    wait_until_sink_blocked(file_);
    for (int i = 1; i <= 100; ++i) KLOG_INFO(kTarget, "line {}", i);
    open_sink_gate(file_);
    flush();
    EXPECT_EQ(count_lines(sink_data(file_)), 101);
    std::lock_guard lock(file_->mutex);
    EXPECT_EQ(file_->writes, 2);
}

TEST_F(LogPipelineTest, AWarningIsWrittenAtOnceWithTheLinesBeforeIt) {
    // Lines below a warning would wait a minute for company; the warning takes them along.
    install_recorded(kQueueCapacity, false, std::chrono::minutes(1));
    KLOG_INFO(kTarget, "first");
    KLOG_WARN(kTarget, "second");
    // There is deliberately no flush, which would push the lines out by itself. The wait ends
    // after five seconds, far short of the gather of one minute, so passing means that the warning
    // woke the writer.
    ASSERT_TRUE(wait_for_sink_lines(file_, 2));
    std::string data = sink_data(file_);
    EXPECT_LT(data.find(": first\n"), data.find(": second\n"));
}

TEST_F(LogPipelineTest, DroppedHandleWritesOutQueueAndStopsTheWriter) {
    // The end does not wait out the gather, and writes what waits in it.
    install_recorded(kQueueCapacity, false, std::chrono::minutes(1));
    KLOG_INFO(kTarget, "before");
    handle_ = WriterHandle();
    // Logging and flushing after the handle is gone must still return, and the late line must
    // reach neither sink.
    KLOG_INFO(kTarget, "after");
    flush();
    for (const auto& sink : {file_, console_}) {
        std::string data = sink_data(sink);
        EXPECT_NE(data.find(": before\n"), std::string::npos);
        EXPECT_EQ(data.find(": after\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace korvane::log
