#include "bootstrap/logging.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "config/quote.hpp"
#include "platform/console.hpp"
#include "platform/private_file.hpp"

namespace korvane::bootstrap {

namespace fs = std::filesystem;

namespace {

// Other processes may read or remove the file meanwhile; POSIX allows that by default. The
// lines tell what the user did: owner-only, and never written through a link at the name.
Result<FilePtr> open_append(const fs::path& path) {
    KV_TRY_ASSIGN(std::FILE* f, platform::open_private_append(path));
    return FilePtr(f);
}

uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// The log file without a size limit: opened at set-up, never rotated.
class AppendingLogWriter final : public log::LogSink {
public:
    explicit AppendingLogWriter(FilePtr file) : file_(std::move(file)) {}

    Result<std::size_t> write(std::string_view bytes) override {
        auto n = std::fwrite(bytes.data(), 1, bytes.size(), file_.get());
        if (n < bytes.size()) return Error::from_os(errno);
        return n;
    }
    void flush() override { std::fflush(file_.get()); }

private:
    FilePtr file_;
};

// What the two forms of the log record mean.
struct LogSettings {
    bool enabled = true;
    std::string filter;
    std::optional<std::string> path;
    bool color = true;
    bool console = true;
    std::optional<uint64_t> max_size;
    config::BacktraceMode backtrace = config::BacktraceMode::On;
};

LogSettings settings_of(const config::LogConfig& config) {
    if (const auto* plain = std::get_if<config::LogLevel>(&config)) {
        LogSettings s;
        s.filter = plain->level;
        return s;
    }
    const auto& d = std::get<config::LogDetailed>(config);
    return LogSettings{
        .enabled = d.enable,
        .filter = d.level,
        .path = d.path,
        .color = d.color,
        .console = d.stdout_copy,
        .max_size = d.max_size,
        .backtrace = d.backtrace,
    };
}

const char* backtrace_value(config::BacktraceMode mode) {
    switch (mode) {
        case config::BacktraceMode::Off: return "0";
        case config::BacktraceMode::Full: return "full";
        case config::BacktraceMode::On: break;
    }
    return "1";
}

// The override variable counts only when all of it is valid filter text. A configured level
// whose every directive is ignored would log nothing for the whole run: the default stays.
log::Filter choose_filter(const std::string& configured) {
    if (const char* env = std::getenv(kLogFilterVar)) {
        auto filter = log::Filter::parse(env);
        if (filter.ok()) return std::move(filter).value();
    }
    auto filter = log::Filter::parse_lenient(configured, stderr);
    const bool had_directives = configured.find_first_not_of(" \t\n\r\f\v,") != std::string::npos;
    if (!filter.directives().empty() || !had_directives) return filter;
    fmt::print(stderr, "no valid directive in log level `{}`: using the default level `{}`\n", configured,
               config::kDefaultLogLevel);
    return log::Filter::parse_lenient(config::kDefaultLogLevel, stderr);
}

Result<std::unique_ptr<log::LogSink>> file_writer(const fs::path& path, std::optional<uint64_t> max_size) {
    fs::path dir = path.empty() ? fs::path(".") : path.parent_path();
    if (!dir.empty()) {
        // A failure here is left to the opening of the file.
        std::error_code ec;
        fs::create_directories(dir, ec);
    }
    if (max_size) {
        // Opened at each rotation later; a name that can never be written to stops the start now.
        if (auto probe = open_append(path); !probe.ok() && probe.error().kind() == ErrorKind::refused)
            return std::move(probe).error().context("initializing rolling file appender failed");
        return std::unique_ptr<log::LogSink>(std::make_unique<SizeRotatingLogWriter>(path, *max_size));
    }

    fs::path name = path.filename();
    if (name.empty()) name = "korvane.log";
    auto file = open_append(dir / name);
    if (!file.ok()) return std::move(file).error().context("initializing rolling file appender failed");
    return std::unique_ptr<log::LogSink>(std::make_unique<AppendingLogWriter>(std::move(file).value()));
}

class StdoutSink final : public log::LogSink {
public:
    Result<std::size_t> write(std::string_view bytes) override { return platform::write_stdout(bytes); }
    void flush() override {}
};

}  // namespace

std::unique_ptr<log::LogSink> stdout_sink() { return std::make_unique<StdoutSink>(); }

SizeRotatingLogWriter::SizeRotatingLogWriter(fs::path path, uint64_t max_size)
    : path_(std::move(path)), max_size_(max_size), current_size_(size_or_zero(path_)) {}

fs::path SizeRotatingLogWriter::rotated_path(const fs::path& path) {
    fs::path rotated = path;
    rotated.replace_extension("log.old");
    return rotated;
}

void SizeRotatingLogWriter::rotate() {
    file_.reset();
    std::error_code ec;
    // A failed rename is ignored: writing goes on in the same file.
    if (fs::exists(path_, ec)) fs::rename(path_, rotated_path(path_), ec);
    current_size_ = 0;
    // A failure is ignored here; write() tries once more.
    if (auto f = open_append(path_); f.ok()) file_ = std::move(f).value();
}

Result<std::size_t> SizeRotatingLogWriter::write(std::string_view bytes) {
    // A batch of lines may hold a rotation: write the whole lines that fit, and begin a new file
    // before a line that would not. A line longer than a file may be goes whole into one.
    auto fitting = [&](uint64_t room) {
        if (bytes.size() <= room) return bytes.size();
        auto end = bytes.rfind('\n', room == 0 ? 0 : room - 1);
        return end == std::string_view::npos || room == 0 ? std::size_t{0} : end + 1;
    };
    std::size_t take = fitting(max_size_ > current_size_ ? max_size_ - current_size_ : 0);
    if (take == 0) {
        if (current_size_ > 0) rotate();
        take = fitting(max_size_);
        if (take == 0) {
            auto line_end = bytes.find('\n');
            take = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
        }
    }
    bytes = bytes.substr(0, take);
    if (!file_) {
        auto f = open_append(path_);
        if (!f.ok()) return std::move(f).error();
        file_ = std::move(f).value();
    }
    auto n = std::fwrite(bytes.data(), 1, bytes.size(), file_.get());
    current_size_ += n;
    if (n < bytes.size()) return Error::from_os(errno);
    return n;
}

void SizeRotatingLogWriter::flush() {
    if (file_) std::fflush(file_.get());
}

Result<LogGuard> init_logging(const config::LogConfig& config) {
    LogSettings s = settings_of(config);
    if (!s.enabled) {
        log::install(log::PipelineConfig{});
        return LogGuard{};
    }

    ::setenv(kBacktraceVar, backtrace_value(s.backtrace), 1);

    log::PipelineConfig pipeline;
    pipeline.filter = choose_filter(s.filter);
    pipeline.color = s.color;
    if (s.console) {
        pipeline.console = stdout_sink();
        pipeline.console_on_stderr = platform::stdout_is_stderr();
    }
    if (s.path) {
        // A directory can never be opened as the file: with a size limit every line would be
        // lost without a word, so it stops the start whatever the limit.
        std::error_code ec;
        if (!s.path->empty() && fs::is_directory(fs::path(*s.path), ec))
            return Error(fmt::format("log.path {} is a directory", config::quote_text(*s.path)),
                         {"the path names the log file itself, for example " +
                          config::quote_text((fs::path(*s.path) / "korvane.log").string())});
        auto file = file_writer(fs::path(*s.path), s.max_size);
        if (!file.ok()) return std::move(file).error();
        pipeline.file = std::move(file).value();
    }
    return LogGuard(log::install(std::move(pipeline)));
}

}  // namespace korvane::bootstrap
