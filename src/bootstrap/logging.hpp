#pragma once
// Core-mode logging: the log record becomes the process-wide pipeline (filter, console
// copy, log file with optional size limit) and sets the backtrace variable.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "utils/error.hpp"
#include "utils/log_pipeline.hpp"

namespace korvane::bootstrap {

inline constexpr const char* kLogFilterVar = "KORVANE_LOG";
inline constexpr const char* kBacktraceVar = "KORVANE_BACKTRACE";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The log file under a size limit: before a write would make it larger than
// `max_size`, it is moved to the "log.old" name and a new file is begun.
class SizeRotatingLogWriter final : public log::LogSink {
public:
    // Nothing is opened yet; the size counted so far is that of the file found at `path`.
    SizeRotatingLogWriter(std::filesystem::path path, uint64_t max_size);

    Result<std::size_t> write(std::string_view bytes) override;
    void flush() override;

    const std::filesystem::path& path() const { return path_; }
    uint64_t max_size() const { return max_size_; }
    uint64_t current_size() const { return current_size_; }

    // proxy.log, proxy.txt and proxy all become proxy.log.old.
    static std::filesystem::path rotated_path(const std::filesystem::path& path);

private:
    void rotate();

    FilePtr file_;
    std::filesystem::path path_;
    uint64_t max_size_;
    uint64_t current_size_;
};

// Keeps the writer threads of the console copy and the log file running; empty when there
// is neither. Kept for the rest of the process.
class LogGuard {
public:
    LogGuard() = default;
    explicit LogGuard(log::WriterHandle writer) : writer_(std::move(writer)) {}

    bool has_console() const { return writer_.has_console(); }
    bool has_file() const { return writer_.has_file(); }

private:
    log::WriterHandle writer_;
};

// The console copy: standard output, one write per line and no stdio buffer, so a writer
// stuck on a full pipe holds no lock that anyone else needs.
std::unique_ptr<log::LogSink> stdout_sink();

// Installs the pipeline the log record describes. Fails only when a log file without a
// size limit cannot be opened.
Result<LogGuard> init_logging(const config::LogConfig& config);

}  // namespace korvane::bootstrap
