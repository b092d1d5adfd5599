/*
 * Installs a log pipeline whose tap appends each line to a mutex-guarded list; the readers work on
 * a copy of that list, so their searching holds no lock.
 */
#include "support/log_capture.hpp"

#include <regex>

#include "utils/log_pipeline.hpp"

namespace korvane::test {

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    log::PipelineConfig config;
    config.filter = log::Filter({log::Directive{"", log::LevelFilter::Trace}});
    // The tap owns a share of the state, so a line that arrives late still finds the mutex and the
    // list alive.
    config.tap = [state = state_](std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(line);
    };
    log::install(std::move(config));
}

LogCapture::~LogCapture() { log::reset_pipeline(); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    // "src/a.cpp:12: ready" gives "ready"; a line without such a position is returned whole.
    static const std::regex kPosition(R"(\.[ch]pp:\d+: )");
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        std::smatch m;
        out.push_back(std::regex_search(l, m, kPosition) ? m.suffix().str() : l);
    }
    return out;
}

size_t LogCapture::count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace korvane::test
