/*
 * Turns log calls into text lines and writes them from background threads, so that a logging call
 * does not wait for a slow console or file. emit asks the installed pipeline's filter, formats the
 * line and pushes it to one queue per sink, and each queue's thread writes in batches. install
 * publishes the pipeline through an atomic pointer and returns a handle; stopping or destroying
 * the handle drains the queues. Readers take no lock, so the pipeline may be replaced or reset
 * only while no other thread is logging.
 */
#include "utils/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/log_pipeline.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace korvane::log {

namespace {

// A name's index is cast to LevelFilter, so the table must keep the enum's order. Names match in
// lower case only.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error", "off"};

std::optional<LevelFilter> level_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
        if (name == kLevelNames[i]) return static_cast<LevelFilter>(i);
    }
    return std::nullopt;
}

// Calls `fn` for each non-empty comma-separated piece, trimmed.
template <class Fn>
void for_each_directive(std::string_view text, Fn fn) {
    // "a,,b" yields "a", an empty piece that is skipped, and "b". Without a comma, substr takes
    // the rest of the text and the loop ends.
    while (true) {
        auto comma = text.find(',');
        auto piece = trim_ascii_space(text.substr(0, comma));
        if (!piece.empty()) fn(piece);
        if (comma == std::string_view::npos) return;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

Result<Directive> parse_directive(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        // A bare level gets the empty target, which is a prefix of every target and so serves as
        // the default.
        if (auto level = level_from_name(text)) return Directive{"", *level};
        return Error(fmt::format("`{}` is not a level name (trace, debug, info, warn, error, off)", text));
    }
    auto target = text.substr(0, eq);
    auto name = text.substr(eq + 1);
    if (target.empty()) return Error("the target before `=` is empty");
    auto level = level_from_name(name);
    if (!level) return Error(fmt::format("`{}` is not a level name (trace, debug, info, warn, error, off)", name));
    return Directive{std::string(target), *level};
}

Filter::Filter(std::vector<Directive> directives) {
    // A later directive for the same target replaces the earlier one.
    for (auto& d : directives) {
        // "net=warn,net=trace" leaves one directive for net, at trace.
        auto same = std::find_if(directives_.begin(), directives_.end(),
                                 [&](const Directive& x) { return x.target == d.target; });
        if (same != directives_.end()) {
            same->level = d.level;
        } else {
            directives_.push_back(std::move(d));
        }
    }
    // Longest target first, so that the first match in passes is the most specific one: with
    // "net=warn,net::tls=debug", the target net::tls::x finds debug.
    std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    // The lowest rank of any directive lets passes refuse most quiet lines without comparing
    // targets.
    for (const auto& d : directives_) most_verbose_ = std::min(most_verbose_, static_cast<uint8_t>(d.level));
}

Result<Filter> Filter::parse(std::string_view text) {
    std::vector<Directive> directives;
    std::optional<Error> failure;
    for_each_directive(text, [&](std::string_view piece) {
        // for_each_directive cannot be stopped early, so the pieces after the first failure are
        // skipped here and that first error is the one returned.
        if (failure) return;
        auto d = parse_directive(piece);
        if (d.ok()) {
            directives.push_back(std::move(d).value());
        } else {
            failure = std::move(d).error().context(fmt::format("invalid directive `{}`", piece));
        }
    });
    if (failure) return std::move(*failure);
    if (directives.empty()) return Error("no directive");
    return Filter(std::move(directives));
}

// Bad pieces are reported to `notices` and left out. If none remain, the filter has no directives
// and passes nothing.
Filter Filter::parse_lenient(std::string_view text, std::FILE* notices) {
    std::vector<Directive> directives;
    for_each_directive(text, [&](std::string_view piece) {
        auto d = parse_directive(piece);
        if (d.ok()) {
            directives.push_back(std::move(d).value());
        } else {
            fmt::print(notices, "ignoring `{}`: {}\n", piece, d.error().one_line());
        }
    });
    return Filter(std::move(directives));
}

bool Filter::passes(Level level, std::string_view target) const {
    auto rank = static_cast<uint8_t>(level);
    if (rank < most_verbose_) return false;
    for (const auto& d : directives_) {
        // Off ranks above every level, so it passes nothing.
        if (target.starts_with(d.target)) return rank >= static_cast<uint8_t>(d.level);
    }
    return false;
}

// ---- escaping ----

void escape_control_into(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Printable ASCII is copied as it is; DEL (0x7f) falls through to the hexadecimal form
        // below.
        if (byte >= 0x20 && byte < 0x7f) {
            out += text[i++];
            continue;
        }
        if (byte < 0x80) {
            switch (byte) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += fmt::format("\\x{:02x}", byte);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t n = utf8_sequence(text, i, cp);
        // Not valid UTF-8: one byte is written as hex and decoding resumes at the next, so a stray
        // 0xff becomes \xff and the text after it survives.
        if (n == 0) {
            out += fmt::format("\\x{:02x}", byte);
            // Moving on by a single byte keeps a valid sequence that begins right after the bad
            // one.
            ++i;
        } else if (cp <= 0x9f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
}

std::string escape_control(std::string_view text) {
    std::string out;
    escape_control_into(text, out);
    return out;
}

Report report(const Error& error) { return Report{error.report(&escape_control)}; }

// ---- line format ----

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

struct LevelStyle {
    std::string_view text;
    std::string_view color;
};

// Indexed by Level, so the order must match it. The names are padded to five characters to keep
// the columns aligned.
constexpr LevelStyle kLevelStyles[] = {
    {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"},
};

// Collects the pieces of one line. Each styled piece ends with its own reset, so no style runs
// into the next, and without color no escape sequences are added.
class LineWriter {
public:
    explicit LineWriter(bool color) : color_(color) {}

    void plain(std::string_view s) { out_ += s; }
    void styled(std::string_view style, std::string_view s) {
        if (color_) out_ += style;
        out_ += s;
        if (color_) out_ += kReset;
    }
    void fields(std::span<const Field> fields, bool space_first) {
        for (const auto& f : fields) {
            // The flag concerns the first field only; each later one gets a space.
            if (space_first) out_ += ' ';
            space_first = true;
            styled(kItalic, f.name);
            styled(kDim, "=");
            // Escaping keeps a newline in a value from splitting the line.
            escape_control_into(f.value, out_);
        }
    }
    std::string take() { return std::move(out_); }

private:
    bool color_;
    std::string out_;
};

}  // namespace

// Without color, spans outer (id=7) and inner give " INFO outer{id=7}:inner: a.cpp:12: started
// n=3".
std::string format_line(Level level, std::string_view file, int line, std::string_view message,
                        std::span<const Span> spans, std::span<const Field> fields, bool color) {
    LineWriter w(color);
    const auto& style = kLevelStyles[static_cast<uint8_t>(level)];
    w.styled(style.color, style.text);
    w.plain(" ");
    for (const auto& span : spans) {
        w.styled(kBold, span.name);
        if (!span.fields.empty()) {
            w.styled(kBold, "{");
            w.fields(span.fields, false);
            w.styled(kBold, "}");
        }
        w.styled(kDim, ":");
    }
    if (!spans.empty()) w.plain(" ");
    w.styled(kDim, file);
    w.styled(kDim, ":");
    w.styled(kDim, std::to_string(line));
    w.styled(kDim, ":");
    w.plain(" ");
    w.plain(message);
    // The space after the location is already written, so with an empty message the first field
    // needs none.
    w.fields(fields, !message.empty());
    w.plain("\n");
    return w.take();
}

// The form with a UTC time stamp: it names the target in place of the file and line, and takes no
// spans.
std::string format_stamped_line(Level level, std::string_view target, std::string_view message,
                                std::span<const Field> fields, bool color) {
    LineWriter w(color);
    using namespace std::chrono;
    auto now = time_point_cast<microseconds>(system_clock::now());
    // Rounding down to whole days gives the date, and what remains is the time of day. The
    // fraction is padded to six digits, so 42 microseconds print as .000042.
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss<microseconds> time{now - day};
    w.styled(kDim, fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                               time.hours().count(), time.minutes().count(), time.seconds().count(),
                               time.subseconds().count()));
    w.plain(" ");
    const auto& style = kLevelStyles[static_cast<uint8_t>(level)];
    w.styled(style.color, style.text);
    w.plain(" ");
    w.styled(kDim, target);
    w.styled(kDim, ":");
    w.plain(" ");
    w.plain(message);
    w.fields(fields, !message.empty());
    w.plain("\n");
    return w.take();
}

// ---- line queues and their writer threads ----

class LineQueue {
public:
    LineQueue(std::unique_ptr<LogSink> sink, std::size_t capacity, std::chrono::milliseconds gather)
        : sink_(std::move(sink)), capacity_(capacity), gather_(gather) {
        // Started in the constructor's body, when every member the thread uses already exists.
        thread_ = std::thread([this] { run(); });
    }
    ~LineQueue() { stop(); }

    // Never waits for room: a full queue drops the line. An urgent line (a warning or worse)
    // is written at once; others wait up to `gather` for the lines that follow them, so that a
    // busy proxy writes and wakes the writer once per batch, not once per line.
    void push(std::string line, bool urgent) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            // The capacity counts waiting lines only, not the batch the writer has already taken.
            // Once stopping, new lines are dropped as well.
            if (stopping_ || lines_.size() >= capacity_) return;
            lines_.push_back(std::move(line));
            ++accepted_;
            wake = wake_writer(urgent);
        }
        // Notified after the lock is released, so the woken writer does not run straight into a
        // held mutex.
        if (wake) wake_.notify_one();
    }

    // Waits until every line accepted so far is written and flushed, or `deadline` passed.
    void flush_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The goal is fixed on entry, so lines that other threads add meanwhile do not prolong the
        // wait. With 10 accepted and 7 flushed it waits for the tenth.
        auto target = accepted_;
        if (flushed_ >= target) return;
        // Marks the queue urgent, which cuts the gathering time short.
        if (wake_writer(true)) wake_.notify_one();
        flushed_cv_.wait_until(lock, deadline, [&] { return flushed_ >= target; });
    }

    // Writes out what is queued, then ends the thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        // A second call finds the thread already joined, as when the destructor runs after an
        // explicit stop.
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr std::size_t kBatchLines = 1024;

    // What the writer thread is doing, so that only a sleeping writer is woken.
    enum class Writer : uint8_t { idle, gathering, writing };

    // Under the mutex: whether the writer must be woken for a line just queued (or a flush).
    bool wake_writer(bool urgent) {
        // If the mark is already set, the writer has been told. One that is writing needs no wake,
        // because it checks the mark again before it sleeps.
        if (urgent && !urgent_) {
            urgent_ = true;
            if (state_ != Writer::writing) return true;
        }
        if (state_ == Writer::idle) {
            // Set here and not by the writer, so that further lines pushed before it gets to run
            // do not wake it again.
            state_ = Writer::gathering;
            return true;
        }
        // Equality, so that only the line that fills the batch wakes the writer, not each one
        // after it.
        return state_ == Writer::gathering && lines_.size() == kBatchLines;
    }

    void run() {
        std::string batch;
        std::unique_lock lock(mutex_);
        while (true) {
            // The urgent mark counts even with an empty queue: a flush during a write can leave it
            // set, and one empty round clears it.
            wake_.wait(lock, [&] { return !lines_.empty() || stopping_ || urgent_; });
            // Ends only when the queue is empty, so lines accepted before the stop are still taken
            // for writing.
            if (lines_.empty() && stopping_) return;
            state_ = Writer::gathering;
            wake_.wait_for(lock, gather_, [&] { return urgent_ || stopping_ || lines_.size() >= kBatchLines; });
            state_ = Writer::writing;
            urgent_ = false;
            std::deque<std::string> taken;
            // Taking the whole queue at once lets other threads go on pushing while the sink is
            // slow.
            taken.swap(lines_);
            lock.unlock();
            batch.clear();
            for (const auto& line : taken) batch += line;
            write_whole(batch);
            sink_->flush();
            // A buffer grown by a burst is released; a smaller one is kept for the next batch.
            if (batch.capacity() > 64 * 1024) std::string().swap(batch);
            lock.lock();
            // Counted after the sink's flush, and even if the write failed, since flush_until
            // would otherwise wait for lines that are gone.
            flushed_ += taken.size();
            flushed_cv_.notify_all();
            state_ = Writer::idle;
        }
    }

    // A failed write loses the rest of its batch; the next batch tries again.
    void write_whole(std::string_view rest) {
        while (!rest.empty()) {
            // A sink may take only part of the text, so the rest is offered again. An error or a
            // count of zero gives up, which avoids an endless loop.
            auto n = sink_->write(rest);
            if (!n.ok() || n.value() == 0) return;
            rest.remove_prefix(std::min(n.value(), rest.size()));
        }
    }

    std::unique_ptr<LogSink> sink_;
    const std::size_t capacity_;
    const std::chrono::milliseconds gather_;

    // Guards the queue, both flags, the state and both counts. The sink is used by the writer
    // thread alone, without the lock.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_cv_;
    std::deque<std::string> lines_;
    bool stopping_ = false;
    bool urgent_ = false;
    Writer state_ = Writer::idle;
    // Counts of lines: taken into the queue, and written and flushed.
    uint64_t accepted_ = 0;
    uint64_t flushed_ = 0;
    std::thread thread_;
};

WriterHandle::WriterHandle(std::shared_ptr<LineQueue> console, std::shared_ptr<LineQueue> file)
    : console_(std::move(console)), file_(std::move(file)) {}

WriterHandle::WriterHandle(WriterHandle&& other) noexcept
    : console_(std::move(other.console_)), file_(std::move(other.file_)) {}

WriterHandle& WriterHandle::operator=(WriterHandle&& other) noexcept {
    if (this != &other) {
        // The handle's current queues are drained and their threads ended before it takes over the
        // other's.
        stop();
        console_ = std::move(other.console_);
        file_ = std::move(other.file_);
    }
    return *this;
}

WriterHandle::~WriterHandle() { stop(); }

// The pipeline may still share these queues. A line emitted after this reaches a stopped queue,
// which drops it.
void WriterHandle::stop() {
    for (auto* queue : {&console_, &file_}) {
        if (*queue) (*queue)->stop();
        queue->reset();
    }
}

// ---- the process-wide pipeline ----

namespace {

// Filled in by install before it is published and only read afterwards, which is what lets emit
// work without a lock.
struct Pipeline {
    Filter filter;
    bool color = false;
    bool stamped = false;
    std::function<void(std::string_view)> tap;
    std::shared_ptr<LineQueue> console;
    bool console_on_stderr = false;
    std::shared_ptr<LineQueue> file;
    std::chrono::milliseconds flush_timeout{0};
};

// Set once and read without a lock afterwards.
std::atomic<Pipeline*> g_pipeline{nullptr};

std::shared_ptr<LineQueue> queue_for(std::unique_ptr<LogSink> sink, const PipelineConfig& config) {
    // A missing sink gives a null queue, which emit and flush test for.
    if (!sink) return nullptr;
    return std::make_shared<LineQueue>(std::move(sink), config.queue_capacity, config.gather);
}

}  // namespace

WriterHandle install(PipelineConfig config) {
    auto pipeline = std::make_unique<Pipeline>();
    pipeline->filter = std::move(config.filter);
    pipeline->color = config.color;
    pipeline->stamped = config.stamped;
    pipeline->tap = std::move(config.tap);
    pipeline->console = queue_for(std::move(config.console), config);
    pipeline->console_on_stderr = config.console_on_stderr;
    pipeline->file = queue_for(std::move(config.file), config);
    pipeline->flush_timeout = config.flush_timeout;
    WriterHandle handle(pipeline->console, pipeline->file);
    // The global pointer takes ownership of the new pipeline and the old one is deleted at once,
    // so no thread may still be using it.
    delete g_pipeline.exchange(pipeline.release(), std::memory_order_acq_rel);
    return handle;
}

void reset_pipeline() { delete g_pipeline.exchange(nullptr, std::memory_order_acq_rel); }

bool enabled(Level level, std::string_view target) {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p != nullptr && p->filter.passes(level, target);
}

bool shown_on_console(Level level, std::string_view target) {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p != nullptr && p->console && p->filter.passes(level, target);
}

bool shown_on_stderr(Level level, std::string_view target) {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p != nullptr && p->console_on_stderr && shown_on_console(level, target);
}

void emit(Level level, std::string_view target, const char* file, int line, std::string message,
          std::span<const Span> spans, std::span<const Field> fields) {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    if (p == nullptr || !p->filter.passes(level, target)) return;
    // With nobody to receive the line, the cost of formatting is saved.
    if (!p->tap && !p->console && !p->file) return;
    std::string text = p->stamped ? format_stamped_line(level, target, message, fields, p->color)
                                  : format_line(level, file, line, message, spans, fields, p->color);
    // The tap runs on the logging thread, before the line is queued, and sees it even if a full
    // queue then drops it.
    if (p->tap) p->tap(text);
    const bool urgent = level >= Level::Warn;
    if (p->console && p->file) {
        // With two sinks the console gets a copy, because the file still needs the text; the last
        // receiver takes it by move.
        p->console->push(text, urgent);
    } else if (p->console) {
        p->console->push(std::move(text), urgent);
        return;
    }
    if (p->file) p->file->push(std::move(text), urgent);
}

// Waits at most flush_timeout in all. Lines not written by then stay queued, and the caller is not
// told.
void flush() {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    if (p == nullptr) return;
    // One deadline for both sinks: a wedged console does not double the wait. The file goes
    // first, so a console nobody reads cannot use up the time the file needed.
    auto deadline = std::chrono::steady_clock::now() + p->flush_timeout;
    if (p->file) p->file->flush_until(deadline);
    if (p->console) p->console->flush_until(deadline);
}

}  // namespace korvane::log
