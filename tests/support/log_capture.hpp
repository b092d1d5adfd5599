#pragma once
// Records every log line (all levels, all targets) while it lives, for tests that check what the
// system writes. One at a time per process.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whole lines, without their ending, in the order written.
    std::vector<std::string> lines() const;
    // The message part of each line (what follows "file:line: ").
    std::vector<std::string> messages() const;
    // Lines that contain `needle`.
    size_t count(std::string_view needle) const;
    void clear();

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvane::test
