#pragma once
// Setting up the process-wide log pipeline behind utils/log.hpp: the filter, the line
// format, and the queued console copy and file writer. Set up once per process; the
// pieces are public so that each start-up mode assembles its own variant and the tests
// can check them one by one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/log.hpp"

namespace korvane::log {

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Directive {
    std::string target;  // empty: every target
    LevelFilter level = LevelFilter::Off;
    bool operator==(const Directive&) const = default;
};

// One directive: a level name ("trace" … "error", "off") or target=level.
Result<Directive> parse_directive(std::string_view text);

class Filter {
public:
    // Passes nothing.
    Filter() = default;
    explicit Filter(std::vector<Directive> directives);

    // Comma-separated directives; an error unless every one parses. Empty pieces
    // ("info,,debug") are skipped; text without any directive is an error too.
    static Result<Filter> parse(std::string_view text);
    // Uses the directives that parse and writes "ignoring `{}`: {}" to `notices` for
    // each one that does not.
    static Filter parse_lenient(std::string_view text, std::FILE* notices);

    // The directive with the longest target that begins `target` decides; no match: no pass.
    bool passes(Level level, std::string_view target) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // longest target first
    uint8_t most_verbose_ = static_cast<uint8_t>(LevelFilter::Off);
};

// One log line, "\n" included; with `color` the parts carry ANSI escapes.
std::string format_line(Level level, std::string_view file, int line, std::string_view message,
                        std::span<const Span> spans, std::span<const Field> fields, bool color);

// Manage mode's form of a line: UTC time stamp, level, target, message and fields.
std::string format_stamped_line(Level level, std::string_view target, std::string_view message,
                                std::span<const Field> fields, bool color);

// Where queued lines go: the log file or the console. Each sink has a queue and a writer
// thread of its own and is used only by that thread, so a sink that cannot take more (a full
// disk, a pipe nobody reads) loses its own lines and holds up neither the other sink nor the
// task that logs.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Writes a prefix of `bytes` and answers its length.
    virtual Result<std::size_t> write(std::string_view bytes) = 0;
    virtual void flush() = 0;
};

inline constexpr std::size_t kQueueCapacity = 128'000;

struct PipelineConfig {
    Filter filter;
    bool color = false;
    // Lines in the stamped form (format_stamped_line) instead of the core's.
    bool stamped = false;
    std::unique_ptr<LogSink> console;  // empty: no console copy
    // The console copy lands where standard error does (one terminal for both, or 2>&1).
    bool console_on_stderr = false;
    std::unique_ptr<LogSink> file;     // empty: no log file
    // Lines each sink's queue holds before new ones are dropped.
    std::size_t queue_capacity = kQueueCapacity;
    // How long a line below a warning waits for others to be written with it: at "info" a busy
    // proxy logs a few lines per connection, and one write and wake-up each cost it a third of
    // its short-connection rate. Warnings and worse, flush() and the end write at once.
    std::chrono::milliseconds gather{10};
    // How long flush() waits for sinks that do not get through.
    std::chrono::milliseconds flush_timeout{3000};
    // Called with every line on the thread that emits it, before the sinks; it must not block.
    // Tests record lines with it.
    std::function<void(std::string_view)> tap;
};

class LineQueue;

// Owns the writer threads of an installed pipeline. Dropping it writes out the queued lines
// and stops the threads; lines emitted afterwards are dropped.
class WriterHandle {
public:
    WriterHandle() = default;
    WriterHandle(std::shared_ptr<LineQueue> console, std::shared_ptr<LineQueue> file);
    WriterHandle(WriterHandle&& other) noexcept;
    WriterHandle& operator=(WriterHandle&& other) noexcept;
    ~WriterHandle();

    bool has_console() const { return console_ != nullptr; }
    bool has_file() const { return file_ != nullptr; }

private:
    void stop();
    std::shared_ptr<LineQueue> console_;
    std::shared_ptr<LineQueue> file_;
};

// Makes `config` the process-wide pipeline. Called once per process, before other
// threads log; the handle is empty when there is no sink.
WriterHandle install(PipelineConfig config);

// Whether an event of `level` under `target` reaches the console copy of the installed
// pipeline, and whether it reaches standard error that way. Fatal lines go to standard error
// as well when they do not.
bool shown_on_console(Level level, std::string_view target);
bool shown_on_stderr(Level level, std::string_view target);

// Removes the installed pipeline (its writer stops once no handle holds it). For tests;
// no other thread may be logging meanwhile.
void reset_pipeline();

}  // namespace korvane::log
