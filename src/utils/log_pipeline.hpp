#pragma once
// Setting up the process-wide log pipeline behind utils/log.hpp: the filter, the line
// format, the console copy and the queued file writer. Set up once per process; the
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

// Where the queued file lines go. Used only by the writer thread.
class LogFileWriter {
public:
    virtual ~LogFileWriter() = default;
    // Writes a prefix of `bytes` and answers its length.
    virtual Result<std::size_t> write(std::string_view bytes) = 0;
    virtual void flush() = 0;
};

// Writes whole lines to standard output, never two at once.
void write_stdout(std::string_view line);

inline constexpr std::size_t kFileQueueCapacity = 128'000;

struct PipelineConfig {
    Filter filter;
    std::function<void(std::string_view)> console;  // empty: no console copy
    bool color = false;
    std::unique_ptr<LogFileWriter> file;  // empty: no log file
    std::size_t queue_capacity = kFileQueueCapacity;
    // How long flush() waits for a writer that does not get through.
    std::chrono::milliseconds flush_timeout{3000};
};

class FileQueue;

// Owns the file writer thread of an installed pipeline. Dropping it writes out the
// queued lines and stops the thread; file lines emitted afterwards are dropped.
class WriterHandle {
public:
    WriterHandle() = default;
    explicit WriterHandle(std::shared_ptr<FileQueue> queue);
    WriterHandle(WriterHandle&& other) noexcept;
    WriterHandle& operator=(WriterHandle&& other) noexcept;
    ~WriterHandle();

    explicit operator bool() const { return queue_ != nullptr; }

private:
    void stop();
    std::shared_ptr<FileQueue> queue_;
};

// Makes `config` the process-wide pipeline. Called once per process, before other
// threads log; the handle is empty when there is no file.
WriterHandle install(PipelineConfig config);

// Removes the installed pipeline (its writer stops once no handle holds it). For tests;
// no other thread may be logging meanwhile.
void reset_pipeline();

}  // namespace korvane::log
