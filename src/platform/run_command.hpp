#pragma once
// Running a system command to its end, from an argument vector (never through a shell), with
// its output captured and nothing shown on the console.

#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace korvane::platform {

struct CommandOutput {
    std::optional<int> exit_code;  // empty when a signal ended it
    std::string out;
    std::string err;
    bool succeeded() const { return exit_code == 0; }
};

// Starts `program` (a bare name is looked up on PATH) with `args`, standard input from the null
// device, and blocks until it has ended. Fails only when it could not be started.
Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace korvane::platform
